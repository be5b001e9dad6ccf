// The JetStream side of the northbound benchmark (bench/bus/northbound.py), over bare libnats.
//
//   nb_bench_peer state URL STREAM           "result count=N seconds=S rate=R" from the stream's own
//                                            time stamps: S from its first message stored to its
//                                            last, R = (N - 1) / S; count=0 when there is no stream
//   nb_bench_peer delete URL STREAM          removes the stream (none is no error)
//   nb_bench_peer bare URL STREAM --headers H
//       takes every message of STREAM (subject, payload, headers, Nats-Msg-Id) and its
//       configuration, makes the stream anew with that configuration (its de-duplication
//       window empty), publishes the messages again in their order in a js_Publish loop, each
//       with its message id and answered before the next (H=1: with the other headers each
//       message had, js_PublishMsg: the same bytes on the wire; H=0: the payload alone), then
//       prints the "result" line of the new stream.
// Exit 0, else 1 with the reason on standard error.
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Message {
  std::string subject, id, data;
  std::vector<std::pair<std::string, std::string>> headers;
};

int fail(const std::string& what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
  std::fprintf(stderr, "nb_bench_peer: %s: %s (JetStream error %d)\n", what.c_str(), natsStatus_GetText(s),
               static_cast<int>(jerr));
  return 1;
}

int printState(jsCtx* js, const char* stream) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js, stream, nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    std::printf("result count=0 seconds=0 rate=0\n");
    return 0;
  }
  if (s != NATS_OK) return fail(std::string("stream ") + stream, s, jerr);
  const uint64_t n = si->State.Msgs;
  const double seconds = n > 1 ? static_cast<double>(si->State.LastTime - si->State.FirstTime) / 1e9 : 0;
  std::printf("result count=%llu seconds=%.6f rate=%.1f\n", static_cast<unsigned long long>(n), seconds,
              seconds > 0 ? static_cast<double>(n - 1) / seconds : 0.0);
  jsStreamInfo_Destroy(si);
  return 0;
}

natsStatus deleteStream(jsCtx* js, const char* stream, jsErrCode* jerr) {
  const natsStatus s = js_DeleteStream(js, stream, nullptr, jerr);
  return s == NATS_NOT_FOUND || *jerr == JSStreamNotFoundErr ? NATS_OK : s;
}

int bare(jsCtx* js, const char* stream, bool withHeaders) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, stream, nullptr, &jerr);
  if (s != NATS_OK) return fail(std::string("stream ") + stream, s, jerr);
  std::vector<Message> messages;
  for (uint64_t seq = si->State.FirstSeq; si->State.Msgs > 0 && seq <= si->State.LastSeq; ++seq) {
    natsMsg* m = nullptr;
    s = js_GetMsg(&m, js, stream, seq, nullptr, &jerr);
    if (s != NATS_OK) return fail("message " + std::to_string(seq), s, jerr);
    Message msg;
    msg.subject = natsMsg_GetSubject(m);
    msg.data.assign(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
    const char** keys = nullptr;
    int count = 0;
    if (natsMsgHeader_Keys(m, &keys, &count) == NATS_OK) {
      for (int i = 0; i < count; ++i) {
        const char* value = nullptr;
        if (natsMsgHeader_Get(m, keys[i], &value) != NATS_OK) continue;
        if (std::strcmp(keys[i], "Nats-Msg-Id") == 0) {
          msg.id = value;
        } else {
          msg.headers.emplace_back(keys[i], value);
        }
      }
      free(keys);
    }
    natsMsg_Destroy(m);
    messages.push_back(std::move(msg));
  }
  // The configuration as the plug-in made it; the stream made again from it holds no ids yet.
  s = deleteStream(js, stream, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo* made = nullptr;
    s = js_AddStream(&made, js, si->Config, nullptr, &jerr);
    jsStreamInfo_Destroy(made);
  }
  jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return fail(std::string("making the stream ") + stream + " again", s, jerr);

  for (const Message& msg : messages) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = msg.id.c_str();
    po.ExpectStream = stream;
    jsPubAck* ack = nullptr;
    if (withHeaders) {
      natsMsg* m = nullptr;
      s = natsMsg_Create(&m, msg.subject.c_str(), nullptr, msg.data.data(), static_cast<int>(msg.data.size()));
      for (std::size_t i = 0; s == NATS_OK && i < msg.headers.size(); ++i) {
        s = natsMsgHeader_Set(m, msg.headers[i].first.c_str(), msg.headers[i].second.c_str());
      }
      if (s == NATS_OK) s = js_PublishMsg(&ack, js, m, &po, &jerr);
      natsMsg_Destroy(m);
    } else {
      s = js_Publish(&ack, js, msg.subject.c_str(), msg.data.data(), static_cast<int>(msg.data.size()), &po, &jerr);
    }
    const bool duplicate = s == NATS_OK && ack != nullptr && ack->Duplicate;
    jsPubAck_Destroy(ack);
    if (s != NATS_OK) return fail("publish " + msg.id, s, jerr);
    if (duplicate) {
      std::fprintf(stderr, "nb_bench_peer: %s was in the stream already\n", msg.id.c_str());
      return 1;
    }
  }
  return printState(js, stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: nb_bench_peer state|delete|bare URL STREAM [--headers 0|1]\n");
    return 1;
  }
  const std::string mode = argv[1];
  const bool withHeaders = argc > 5 && std::strcmp(argv[4], "--headers") == 0 && std::strcmp(argv[5], "1") == 0;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, argv[2]);
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) return fail(std::string("connect to ") + argv[2], s);
  int rc = 1;
  if (mode == "state") {
    rc = printState(js, argv[3]);
  } else if (mode == "delete") {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = deleteStream(js, argv[3], &jerr);
    rc = s == NATS_OK ? 0 : fail(std::string("delete ") + argv[3], s, jerr);
  } else if (mode == "bare") {
    rc = bare(js, argv[3], withHeaders);
  } else {
    std::fprintf(stderr, "nb_bench_peer: no mode %s\n", mode.c_str());
  }
  std::fflush(stdout);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return rc;
}
