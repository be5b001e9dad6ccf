/*
 * Calls DalvTools twice; the second result becomes the exit status.
 */
#include <fm_trapfaultapi/dalv_tools.h>
int main() { DalvTools::ToolsRunLog("consumer"); return DalvTools::RunLogThreadInfo("main", 0, THREAD_START); }
