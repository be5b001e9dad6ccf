// js_dump: what a JetStream stream holds, for the northbound tests, over libnats.
//
//   js_dump URL STREAM            one line per message, in stream order:
//                                 <stream seq> TAB <subject> TAB <Nats-Msg-Id> TAB <payload>
//   js_dump URL STREAM --count    "<messages> <first seq> <last seq>"
// Exit 0, or 1 with the reason on standard error (2: no such stream).
#include <nats/nats.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: js_dump URL STREAM [--count]\n");
    return 1;
  }
  const bool countOnly = argc > 3 && std::strcmp(argv[3], "--count") == 0;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, argv[1]);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) {
    std::fprintf(stderr, "js_dump: %s\n", natsStatus_GetText(s));
    return 1;
  }
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_GetStreamInfo(&si, js, argv[2], nullptr, &jerr);
  if (s != NATS_OK) {
    std::fprintf(stderr, "js_dump: stream %s: %s (%d)\n", argv[2], natsStatus_GetText(s), static_cast<int>(jerr));
    return jerr == JSStreamNotFoundErr ? 2 : 1;
  }
  const uint64_t first = si->State.FirstSeq, last = si->State.LastSeq, msgs = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  int rc = 0;
  if (countOnly) {
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(msgs), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(last));
  } else {
    for (uint64_t seq = first; msgs > 0 && seq <= last; ++seq) {
      natsMsg* m = nullptr;
      s = js_GetMsg(&m, js, argv[2], seq, nullptr, &jerr);
      if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) continue;  // deleted
      if (s != NATS_OK) {
        std::fprintf(stderr, "js_dump: message %llu: %s\n", static_cast<unsigned long long>(seq), natsStatus_GetText(s));
        rc = 1;
        break;
      }
      const char* id = nullptr;
      if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) != NATS_OK) id = "";
      std::printf("%llu\t%s\t%s\t%.*s\n", static_cast<unsigned long long>(seq), natsMsg_GetSubject(m), id,
                  natsMsg_GetDataLength(m), natsMsg_GetData(m));
      natsMsg_Destroy(m);
    }
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return rc;
}
