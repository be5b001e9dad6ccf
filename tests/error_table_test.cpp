// The error-description table: reading fault_errorcode.xml and looking codes up.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fm_trapfaultapi/dalv_tools.h"
#include "test_support.h"

namespace {

// Error lines of a capture (the reader writes nothing else).
std::vector<std::string> errorLines(const fmtest::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& c : log.calls()) {
    if (c.kind == ovix_debug::CallKind::Error) out.push_back(c.text);
  }
  return out;
}

}  // namespace

// The table only grows for the life of the process, so each test uses codes of its own.
TEST(ReadErrorcodeFromXml, SampleFile) {
  fmtest::InstallRoot root;
  root.write("etc/res/fault_errorcode.xml", fmtest::readFile(FM_FIXTURES_DIR "/error_table/fault_errorcode.xml"));
  fmtest::LogCapture log;
  ASSERT_EQ(DalvTools::ReadErrorcodeFromXml(), 33000);
  EXPECT_EQ(log.texts(), std::vector<std::string>{});
  const struct {
    unsigned long code;
    const char* text;
  } kCases[] = {
      {17, "Database connection lost"},  // the first text of a code is kept
      {18, "Database busy & retrying"},
      {42, "Query timed out"},           // blanks before the digits are skipped
      {0, "Name without digits"},        // no leading digits: code 0
      {33002, "Refused or failed"},      // digits up to the first other character
      {ULONG_MAX, "Beyond the code range"},
      {19, "Unknown error"},
      {33000, "Unknown error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DalvTools::getErrorString(c.code), c.text);
  }
}

TEST(ReadErrorcodeFromXml, SecondReadOnlyAdds) {
  fmtest::InstallRoot root;
  root.write("etc/res/fault_errorcode.xml",
             "<commini><area><desc><para name='500' value='first'/></desc></area></commini>");
  ASSERT_EQ(DalvTools::ReadErrorcodeFromXml(), 33000);
  root.write("etc/res/fault_errorcode.xml",
             "<commini><area><desc><para name='500' value='other'/><para name='501' value='new'/></desc></area></commini>");
  ASSERT_EQ(DalvTools::ReadErrorcodeFromXml(), 33000);
  EXPECT_EQ(DalvTools::getErrorString(500), "first");
  EXPECT_EQ(DalvTools::getErrorString(501), "new");
}

TEST(ReadErrorcodeFromXml, FailuresKeepWhatWasRead) {
  const std::string big = "<commini><area><desc>" + std::string(17 * 1024 * 1024, ' ') + "</desc></area></commini>";
  const struct {
    const char* name;
    std::string content;  // "" : no file
    int result;
    const char* error;    // the one Error line, or null
    unsigned long kept;   // a code read before the failure, its text "a" (0: none)
    unsigned long notRead;
  } kCases[] = {
      {"missing file", "", 33002, "pCppWrap is null!", 0, 0},
      {"not XML", "<commini><area>", 33002, "pCppWrap is null!", 0, 0},
      {"binary bytes", std::string("\0\xff\xfe<\x01", 5), 33002, "pCppWrap is null!", 0, 0},
      {"other root element", "<errors><area/></errors>", 33002, "pCppWrap is null!", 0, 0},
      {"over 16 MiB", big, 33002, "pCppWrap is null!", 0, 0},
      {"null area", "<commini><area><desc><para name='101' value='a'/></desc></area><zone/>"
                    "<area><desc><para name='102' value='b'/></desc></area></commini>",
       33002, "pAeraDesc is null!", 101, 102},
      {"null description", "<commini><area><desc><para name='111' value='a'/></desc><para name='112' value='b'/>"
                           "<desc><para name='113' value='c'/></desc></area></commini>",
       33002, "pDesc is null!", 111, 113},
      {"parameter without a name", "<commini><area><desc><para name='121' value='a'/><para value='b'/>"
                                   "<para name='122' value='c'/></desc></area></commini>",
       33002, "pPara is null!", 121, 122},
      {"null parameter", "<commini><area><desc><para name='131' value='a'/><entry name='132'/></desc></area></commini>",
       33002, "pPara is null!", 131, 132},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    if (!c.content.empty()) root.write("etc/res/fault_errorcode.xml", c.content);
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::ReadErrorcodeFromXml(), c.result);
    EXPECT_EQ(errorLines(log), std::vector<std::string>{c.error});
    EXPECT_EQ(log.texts().size(), 1u);
    if (c.kept != 0) {
      EXPECT_EQ(DalvTools::getErrorString(c.kept), "a");
    }
    if (c.notRead != 0) {
      EXPECT_EQ(DalvTools::getErrorString(c.notRead), "Unknown error");
    }
  }
}

// No DTD is read: a declared entity is neither expanded nor an error, it stays as text.
TEST(ReadErrorcodeFromXml, EntitiesAreNotExpanded) {
  fmtest::InstallRoot root;
  root.write("etc/res/fault_errorcode.xml",
             "<!DOCTYPE commini [<!ENTITY x 'EXPANDED'><!ENTITY y '&x;&x;&x;'>]><commini><area><desc>"
             "<para name='141' value='&amp;x; &y; &#65;'/></desc></area></commini>");
  EXPECT_EQ(DalvTools::ReadErrorcodeFromXml(), 33000);
  EXPECT_EQ(DalvTools::getErrorString(141), "&x; &y; A");
}
