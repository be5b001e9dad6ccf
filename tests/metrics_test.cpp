// The receiver's Prometheus metrics: the exact text exposition, /metrics over HTTP, the listen
// address, per-plug-in dispatch counts, and a receiver's metrics after a known series of
// datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "receiver.h"
#include "snmp_packets.h"
#include "test_support.h"

namespace {

// GET `path` from 127.0.0.1:`port`; the status line and the body, or "" when no connection.
std::pair<std::string, std::string> httpGet(int port, const std::string& path = "/metrics") {
  // SOCK_CLOEXEC keeps the descriptor out of programs the test process starts. The socket stays
  // blocking, so the calls below simply wait for the server.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With no listener the pair is two empty strings. The last check of ServesTheSnapshotOverHttp
  // relies on that to see that the port is closed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // An HTTP/1.0 request without keep-alive makes the server close the connection after its answer.
  // That close marks the end of the body, so neither a length header nor chunked encoding has to
  // be parsed.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the server has already closed into a failed check, where
  // SIGPIPE would end the whole test run. It is EXPECT and not ASSERT because gtest's ASSERT
  // macros return without a value and do not compile in a function that returns one.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string response;
  char buffer[4096];
  // A response may come in several pieces. The loop ends on 0 (the server closed) and on -1 (an
  // error) alike; the explicit length is needed because recv puts no terminator in the buffer.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The first blank line ends the headers.
  const std::size_t end = response.find("\r\n\r\n");
  // Without a blank line, all that came is returned as the status, so a failing comparison prints
  // it.
  if (end == std::string::npos) return {response, ""};
  // The 4 skips the blank line's "\r\n\r\n". Since that was found, the search for the first "\r\n"
  // cannot fail, and it cuts the status line off without its line end.
  return {response.substr(0, response.find("\r\n")), response.substr(end + 4)};
}

// The receiver's samples of an exposition: "name{labels}" -> value text. The exposer's own
// (exposer_*) are left out.
std::map<std::string, std::string> samples(const std::string& text) {
  // Keyed by the whole series name with its labels, so a test can compare complete maps whatever
  // order the exposition has. A series printed twice would keep its last value.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 matches only at the start of the line. This also drops the "# HELP"
    // and "# TYPE" lines, which contain the same names further in.
    if (line.rfind("fm_trapreceiver_", 0) != 0) continue;
    // The last space is the one before the value, so a space inside a label value does no harm. A
    // line ending in {reason="community"} 2 gives a key that ends at the brace, and "2". It holds
    // as long as no timestamp follows the value.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Passed to Metrics as its snapshot function. The numbers hang together like a real receiver's:
// 950 stored, 7 waiting and 3 dropped make the 960 accepted alarms, and 5 traps without an alarm
// plus 4 from unknown devices make the 9 trap records, 8 stored and 1 waiting. Counters not set
// here, such as the dead letters, are expected as 0 in the text.
fmrecv::MetricsSnapshot knownSnapshot() {
  using fmrecv::Counter;
  fmrecv::MetricsSnapshot s;
  fmrecv::CounterSnapshot& c = s.counters;
  c[Counter::Received] = 1000;
  c[Counter::Dispatched] = 990;
  c[Counter::Unmatched] = 4;
  c[Counter::Malformed] = 3;
  c[Counter::Invalid] = 2;
  c[Counter::Accepted] = 960;
  c[Counter::Stored] = 950;
  c[Counter::Waiting] = 7;
  c[Counter::SpoolFull] = 3;
  c[Counter::Traps] = 990;
  c[Counter::Informs] = 4;
  c[Counter::InformsAnswered] = 3;
  c[Counter::V3LowLevel] = 1;
  c[Counter::Reloads] = 6;
  c[Counter::ReloadFailures] = 2;
  c[Counter::LastReloadSuccessful] = 0;
  c[Counter::DroppedCommunity] = 2;
  c[Counter::DroppedReceiveBuffer] = 1;
  c[Counter::NoAlarm] = 5;
  c[Counter::UnknownDevice] = 4;
  c[Counter::TrapRecords] = 9;
  c[Counter::TrapRecordsStored] = 8;
  c[Counter::TrapRecordsWaiting] = 1;
  c[Counter::DatabaseUp] = 1;
  c[Counter::OldestWaitingSeconds] = 12;
  // The second plug-in was never called; its series must be printed all the same, with 0.
  s.pluginDispatch = {{"libfm_sample_trap.so", 990}, {"libother.so", 0}};
  return s;
}

// Compares the whole text, so the order of the metrics, their help and type lines and the order of
// the labels are all fixed here. A new counter or a changed help text needs the same change in
// this string. The version comes from FM_VERSION, so a version bump needs none.
TEST(Metrics, TextExpositionOfASnapshot) {
  fmrecv::Metrics metrics(knownSnapshot);
  // Binary fractions, so the sum prints exactly.
  metrics.observeStoreSeconds(0.00390625);
  metrics.observeStoreSeconds(0.25);  // on a bound: "le" takes it
  metrics.observeStoreSeconds(64);    // past every bound
  // Buckets are cumulative: 0.00390625 is first counted at le="0.005", 0.25 raises the count to 2
  // at its own bound, and 64 shows only in "+Inf", which therefore equals the count of 3. The sum
  // is 0.00390625 + 0.25 + 64 = 64.25390625.
  EXPECT_EQ(metrics.text(),
            "# HELP fm_trapreceiver_traps_received_total Datagrams received on the trap ports.\n"
            "# TYPE fm_trapreceiver_traps_received_total counter\n"
            "fm_trapreceiver_traps_received_total 1000\n"
            "# HELP fm_trapreceiver_traps_dispatched_total Traps handed to at least one plug-in.\n"
            "# TYPE fm_trapreceiver_traps_dispatched_total counter\n"
            "fm_trapreceiver_traps_dispatched_total 990\n"
            "# HELP fm_trapreceiver_traps_unmatched_total Traps no plug-in registration takes.\n"
            "# TYPE fm_trapreceiver_traps_unmatched_total counter\n"
            "fm_trapreceiver_traps_unmatched_total 4\n"
            "# HELP fm_trapreceiver_traps_invalid_total Traps a plug-in found invalid.\n"
            "# TYPE fm_trapreceiver_traps_invalid_total counter\n"
            "fm_trapreceiver_traps_invalid_total 2\n"
            "# HELP fm_trapreceiver_traps_malformed_total Datagrams that are no SNMP trap.\n"
            "# TYPE fm_trapreceiver_traps_malformed_total counter\n"
            "fm_trapreceiver_traps_malformed_total 3\n"
            "# HELP fm_trapreceiver_alarms_accepted_total Alarms handed over by the plug-ins, and those the journal "
            "held at start.\n"
            "# TYPE fm_trapreceiver_alarms_accepted_total counter\n"
            "fm_trapreceiver_alarms_accepted_total 960\n"
            "# HELP fm_trapreceiver_alarms_stored_total Alarms written to the alarm database.\n"
            "# TYPE fm_trapreceiver_alarms_stored_total counter\n"
            "fm_trapreceiver_alarms_stored_total 950\n"
            "# HELP fm_trapreceiver_journal_waiting Alarms handed over and not yet written to the alarm database.\n"
            "# TYPE fm_trapreceiver_journal_waiting gauge\n"
            "fm_trapreceiver_journal_waiting 7\n"
            "# HELP fm_trapreceiver_alarms_dropped_total Alarms made by plug-ins and not stored, by reason.\n"
            "# TYPE fm_trapreceiver_alarms_dropped_total counter\n"
            "fm_trapreceiver_alarms_dropped_total{reason=\"spool_full\"} 3\n"
            "fm_trapreceiver_alarms_dropped_total{reason=\"spool_error\"} 0\n"
            "fm_trapreceiver_alarms_dropped_total{reason=\"dead_letter\"} 0\n"
            "# HELP fm_trapreceiver_notifications_total SNMP notifications accepted, by PDU (a retransmitted inform "
            "counts in fm_trapreceiver_informs_retransmitted_total only).\n"
            "# TYPE fm_trapreceiver_notifications_total counter\n"
            "fm_trapreceiver_notifications_total{pdu=\"trap\"} 990\n"
            "fm_trapreceiver_notifications_total{pdu=\"inform\"} 4\n"
            "# HELP fm_trapreceiver_informs_answered_total Informs answered, once what they made was durable.\n"
            "# TYPE fm_trapreceiver_informs_answered_total counter\n"
            "fm_trapreceiver_informs_answered_total 3\n"
            "# HELP fm_trapreceiver_informs_retransmitted_total Retransmitted informs, answered again and not "
            "dispatched again.\n"
            "# TYPE fm_trapreceiver_informs_retransmitted_total counter\n"
            "fm_trapreceiver_informs_retransmitted_total 0\n"
            "# HELP fm_trapreceiver_informs_not_kept_total Informs left unanswered: what they made could not be kept "
            "in the journal.\n"
            "# TYPE fm_trapreceiver_informs_not_kept_total counter\n"
            "fm_trapreceiver_informs_not_kept_total 0\n"
            "# HELP fm_trapreceiver_v3_reports_total SNMPv3 Reports sent (engine discovery, time synchronisation).\n"
            "# TYPE fm_trapreceiver_v3_reports_total counter\n"
            "fm_trapreceiver_v3_reports_total 0\n"
            "# HELP fm_trapreceiver_v3_refused_total SNMPv3 messages refused, by reason.\n"
            "# TYPE fm_trapreceiver_v3_refused_total counter\n"
            "fm_trapreceiver_v3_refused_total{reason=\"unknown_user\"} 0\n"
            "fm_trapreceiver_v3_refused_total{reason=\"auth_failure\"} 0\n"
            "fm_trapreceiver_v3_refused_total{reason=\"not_in_time_window\"} 0\n"
            "fm_trapreceiver_v3_refused_total{reason=\"low_level\"} 1\n"
            "fm_trapreceiver_v3_refused_total{reason=\"unsupported_level\"} 0\n"
            "fm_trapreceiver_v3_refused_total{reason=\"decryption\"} 0\n"
            "fm_trapreceiver_v3_refused_total{reason=\"unknown_engine\"} 0\n"
            "# HELP fm_trapreceiver_traps_without_alarm_total Traps that made no alarm, by reason.\n"
            "# TYPE fm_trapreceiver_traps_without_alarm_total counter\n"
            "fm_trapreceiver_traps_without_alarm_total{reason=\"unknown_device\"} 4\n"
            "fm_trapreceiver_traps_without_alarm_total{reason=\"no_plugin\"} 0\n"
            "fm_trapreceiver_traps_without_alarm_total{reason=\"no_alarm\"} 5\n"
            "fm_trapreceiver_traps_without_alarm_total{reason=\"record_refused\"} 0\n"
            "# HELP fm_trapreceiver_trap_records_accepted_total Trap records made, and those the journal held at "
            "start.\n"
            "# TYPE fm_trapreceiver_trap_records_accepted_total counter\n"
            "fm_trapreceiver_trap_records_accepted_total 9\n"
            "# HELP fm_trapreceiver_trap_records_stored_total Trap records written to tbl_trap.\n"
            "# TYPE fm_trapreceiver_trap_records_stored_total counter\n"
            "fm_trapreceiver_trap_records_stored_total 8\n"
            "# HELP fm_trapreceiver_trap_records_waiting Trap records in the journal, not yet written to tbl_trap.\n"
            "# TYPE fm_trapreceiver_trap_records_waiting gauge\n"
            "fm_trapreceiver_trap_records_waiting 1\n"
            "# HELP fm_trapreceiver_trap_records_dropped_total Trap records made and not stored, by reason.\n"
            "# TYPE fm_trapreceiver_trap_records_dropped_total counter\n"
            "fm_trapreceiver_trap_records_dropped_total{reason=\"spool_full\"} 0\n"
            "fm_trapreceiver_trap_records_dropped_total{reason=\"spool_error\"} 0\n"
            "fm_trapreceiver_trap_records_dropped_total{reason=\"dead_letter\"} 0\n"
            "# HELP fm_trapreceiver_traps_dropped_total Traps dropped before dispatch, by reason.\n"
            "# TYPE fm_trapreceiver_traps_dropped_total counter\n"
            "fm_trapreceiver_traps_dropped_total{reason=\"community\"} 2\n"
            "fm_trapreceiver_traps_dropped_total{reason=\"receive_buffer\"} 1\n"
            "# HELP fm_trapreceiver_reloads_total Reloads of the configuration and the plug-ins that read every part.\n"
            "# TYPE fm_trapreceiver_reloads_total counter\n"
            "fm_trapreceiver_reloads_total 6\n"
            "# HELP fm_trapreceiver_reload_failures_total Reloads that kept a part as it was (a file refused, a part not "
            "read).\n"
            "# TYPE fm_trapreceiver_reload_failures_total counter\n"
            "fm_trapreceiver_reload_failures_total 2\n"
            "# HELP fm_trapreceiver_last_reload_successful 1 when the last reload read every part (or none has run), else "
            "0.\n"
            "# TYPE fm_trapreceiver_last_reload_successful gauge\n"
            "fm_trapreceiver_last_reload_successful 0\n"
            "# HELP fm_trapreceiver_database_up 1 while the alarm database takes what the delivery writes, 0 during an "
            "outage.\n"
            "# TYPE fm_trapreceiver_database_up gauge\n"
            "fm_trapreceiver_database_up 1\n"
            "# HELP fm_trapreceiver_journal_oldest_waiting_seconds Seconds the oldest entry waiting in the journal has "
            "waited (0 when none waits).\n"
            "# TYPE fm_trapreceiver_journal_oldest_waiting_seconds gauge\n"
            "fm_trapreceiver_journal_oldest_waiting_seconds 12\n"
            "# HELP fm_trapreceiver_build_info The receiver's version (label version); always 1.\n"
            "# TYPE fm_trapreceiver_build_info gauge\n"
            "fm_trapreceiver_build_info{version=\"" FM_VERSION "\"} 1\n"
            "# HELP fm_trapreceiver_plugin_dispatch_total Calls of a trap plug-in's processing functions.\n"
            "# TYPE fm_trapreceiver_plugin_dispatch_total counter\n"
            "fm_trapreceiver_plugin_dispatch_total{plugin=\"libfm_sample_trap.so\"} 990\n"
            "fm_trapreceiver_plugin_dispatch_total{plugin=\"libother.so\"} 0\n"
            "# HELP fm_trapreceiver_store_seconds Seconds one batch of alarms took to write to the alarm database.\n"
            "# TYPE fm_trapreceiver_store_seconds histogram\n"
            "fm_trapreceiver_store_seconds_count 3\n"
            "fm_trapreceiver_store_seconds_sum 64.25390625\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.001\"} 0\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.0025\"} 0\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.005\"} 1\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.01\"} 1\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.025\"} 1\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.05\"} 1\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.1\"} 1\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.25\"} 2\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"0.5\"} 2\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"1\"} 2\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"2.5\"} 2\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"5\"} 2\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"10\"} 2\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"30\"} 2\n"
            "fm_trapreceiver_store_seconds_bucket{le=\"+Inf\"} 3\n");
}

// Every scrape takes a fresh snapshot: a value changed between scrapes shows in the next one.
TEST(Metrics, ServesTheSnapshotOverHttp) {
  // Declared before metrics, whose callback holds a reference to it, so it is destroyed after the
  // listener that reads it.
  std::uint64_t received = 7;
  fmrecv::Metrics metrics([&received] {
    fmrecv::MetricsSnapshot s;
    s.counters[fmrecv::Counter::Received] = received;
    return s;
  });
  std::string why;
  // Port 0 lets the system choose a free port, so test runs side by side do not collide. port()
  // then tells the chosen one.
  ASSERT_TRUE(metrics.listen("127.0.0.1:0", why)) << why;
  const int port = metrics.port();
  ASSERT_GT(port, 0);
  auto [status, body] = httpGet(port);
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  // After the exposer's own metrics.
  EXPECT_NE(body.find("\n" + metrics.text()), std::string::npos) << body;
  // operator[] gives "" for a series that is absent, so a missing metric fails as a plain
  // mismatch.
  EXPECT_EQ(samples(body)["fm_trapreceiver_traps_received_total"], "7");
  // Changed only after the previous response was read to its end, so the next scrape is the first
  // that can show 12.
  received = 12;
  EXPECT_EQ(samples(httpGet(port).second)["fm_trapreceiver_traps_received_total"], "12");

  // The port is taken: the second listener names the address and the reason.
  fmrecv::Metrics other([] { return fmrecv::MetricsSnapshot{}; });
  // The first listener still holds this port, which makes the second bind fail for certain.
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  EXPECT_FALSE(other.listen(taken, why));
  // The reason at the end is the system's own text for EADDRINUSE. The front names the setting and
  // its value, so that whoever reads the message knows what to change.
  EXPECT_EQ(why, "METRICS_LISTEN=" + taken + ": cannot listen: Address already in use");
  // 0 stands for not listening, after a failed listen just as after stopListening.
  EXPECT_EQ(other.port(), 0);

  // From here port() gives 0; the request below uses the number saved earlier to show that the old
  // port is closed too.
  metrics.stopListening();
  EXPECT_EQ(metrics.port(), 0);
  EXPECT_EQ(httpGet(port).first, "");  // nobody listens any more
}

// Each row is one setting text. An accepted row gives the host, without brackets for IPv6, and the
// port; a refused row gives the reason that must appear inside the message.
TEST(Metrics, ListenAddresses) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
    // Only the part of the message between the setting and the closing example; it is not compared
    // for accepted rows.
    const char* why;
  } kCases[] = {
      {"127.0.0.1:9163", "127.0.0.1", 9163, ""},
      {"0.0.0.0:65535", "0.0.0.0", 65535, ""},
      {"[::1]:0", "::1", 0, ""},
      {"[fe80::1]:80", "fe80::1", 80, ""},
      {"", nullptr, 0, "no address:port"},
      {"9163", nullptr, 0, "no address:port"},
      {":9163", nullptr, 0, "no address:port"},
      {"127.0.0.1:", nullptr, 0, "the port is no number"},
      {"127.0.0.1:91a", nullptr, 0, "the port is no number"},
      {"127.0.0.1:-1", nullptr, 0, "the port is no number"},
      {"127.0.0.1:123456", nullptr, 0, "the port is no number"},
      {"127.0.0.1:65536", nullptr, 0, "the port is out of range"},
      // the web server would read these as more ports or options
      {"127.0.0.1:9163,0.0.0.0:80", nullptr, 0, "no IPv4 address (an IPv6 address goes in brackets)"},
      {"127.0.0.1:9163s", nullptr, 0, "the port is no number"},
      {"localhost:9163", nullptr, 0, "no IPv4 address (an IPv6 address goes in brackets)"},
      {"::1:9163", nullptr, 0, "no IPv4 address (an IPv6 address goes in brackets)"},
      {"[::1:9163", nullptr, 0, "unbalanced brackets"},
      {"[]:9163", nullptr, 0, "unbalanced brackets"},
      {"[127.0.0.1]:9163", nullptr, 0, "no IPv6 address in the brackets"},
      {" 127.0.0.1:9163", nullptr, 0, "no IPv4 address (an IPv6 address goes in brackets)"},
  };
  for (const auto& c : kCases) {
    // Every row runs through the same lines, so the trace is what names the row in a failure.
    SCOPED_TRACE(c.text);
    // Start values that no row expects: an accepted address must replace both, and a refused one
    // must leave the host as it was.
    std::string host = "unchanged", why;
    int port = -1;
    const bool ok = fmrecv::parseListenAddress(c.text, host, port, why);
    // Accepted rows are only parsed, never listened on, so the test needs neither port 9163 nor
    // the right to open port 80.
    if (c.host != nullptr) {
      EXPECT_TRUE(ok) << why;
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(host, "unchanged");
      EXPECT_EQ(why, std::string("METRICS_LISTEN=") + c.text + ": " + c.why +
                         " (for example 127.0.0.1:9163 or [::1]:9163)");
      // listen must refuse the same texts and pass the parser's message on unchanged.
      fmrecv::Metrics metrics([] { return fmrecv::MetricsSnapshot{}; });
      std::string listenWhy;
      EXPECT_FALSE(metrics.listen(c.text, listenWhy));
      EXPECT_EQ(listenWhy, why);
    }
  }
}

// Sets just the plug-in's path, the one field the dispatch count tests depend on.
strDllProcInfo registration(const std::string& dll) {
  strDllProcInfo reg;
  reg.dllName = dll;
  return reg;
}

// Calls are counted by the registration object handed in, and shown by the plug-in's file name
// without its directory. So count() must get a reference into the map last given to rebuild(); an
// equal copy is not recognised, as the stray below shows.
TEST(DispatchCounts, CountsPerPluginFileAcrossRebuilds) {
  DevTrapProcMap first;
  first[12]["_-_-_"].push_back(registration("/root/plugins/trapdll/liba.so"));
  first[0xFFFFFFFFu]["1.3.6.1.4.1.1.0.1-_-_"].push_back(registration("/root/plugins/trapdll/libb.so"));
  // liba.so is registered under two outer keys and must still make one row, which adds up the
  // calls of both registrations.
  first[0xFFFFFFFFu]["1.3.6.1.4.1.1.0.1-_-_"].push_back(registration("/root/plugins/trapdll/liba.so"));
  fmrecv::DispatchCounts counts;
  counts.rebuild(first);
  // rebuild alone gives every plug-in a row with 0, before any call.
  EXPECT_EQ(counts.snapshot(), (fmrecv::LabelledCounts{{"liba.so", 0}, {"libb.so", 0}}));
  // The references are taken once the map is complete, so no push_back follows that could move the
  // objects whose addresses were registered.
  const auto& a1 = first[12]["_-_-_"].front();
  const auto& b = first[0xFFFFFFFFu]["1.3.6.1.4.1.1.0.1-_-_"].front();
  const auto& a2 = first[0xFFFFFFFFu]["1.3.6.1.4.1.1.0.1-_-_"].back();
  for (int i = 0; i < 3; ++i) counts.count(a1);
  counts.count(a2);
  counts.count(b);
  const strDllProcInfo stray = registration("/root/plugins/trapdll/liba.so");
  counts.count(stray);  // in no map given: counted nowhere
  // liba.so has 3 calls through one registration and 1 through the other.
  EXPECT_EQ(counts.snapshot(), (fmrecv::LabelledCounts{{"liba.so", 4}, {"libb.so", 1}}));

  // liba.so is gone and libc.so new: liba.so keeps its count, libb.so goes on from 1.
  DevTrapProcMap second;
  second[14]["_-_-_"].push_back(registration("libc.so"));
  // Another directory but the same file name, so this goes on with the libb.so count from the
  // first map.
  second[14]["_-_-_"].push_back(registration("/other/place/libb.so"));
  // The first map is still alive here, so no registration of the second can have the address of an
  // old one.
  counts.rebuild(second);
  counts.count(second[14]["_-_-_"].back());
  counts.count(second[14]["_-_-_"].back());
  counts.count(second[14]["_-_-_"].front());
  // libb.so had 1 and gets 2 more. libc.so comes last in the result although it was registered
  // before libb.so.
  EXPECT_EQ(counts.snapshot(), (fmrecv::LabelledCounts{{"liba.so", 4}, {"libb.so", 3}, {"libc.so", 1}}));
}

// Many registrations (the table's probe chains collide): each call lands on its own plug-in.
TEST(DispatchCounts, ManyRegistrations) {
  DevTrapProcMap map;
  std::vector<const strDllProcInfo*> regs;
  for (unsigned int i = 0; i < 1500; ++i) {
    // Spreads the registrations over 40 outer keys. The inner key is different for each i, so each
    // list gets a single element and the address kept in regs is not moved by a later push_back.
    auto& list = map[i % 40]["key-" + std::to_string(i)];
    // Neighbouring registrations belong to different plug-ins, so a lookup that ended one
    // registration too far would add to the wrong name.
    list.push_back(registration("/p/lib" + std::to_string(i % 3) + ".so"));
    regs.push_back(&list.back());
  }
  fmrecv::DispatchCounts counts;
  counts.rebuild(map);
  std::uint64_t want[3] = {0, 0, 0};
  for (std::size_t i = 0; i < regs.size(); ++i) {
    // The number of calls differs between neighbours too: 0 to 4, so every fifth registration is
    // never called.
    for (std::size_t n = 0; n < i % 5; ++n) counts.count(*regs[i]);
    want[i % 3] += i % 5;
  }
  const fmrecv::LabelledCounts got = counts.snapshot();
  // Checked before the copy into a map, which would hide a plug-in listed twice.
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, std::uint64_t> byName(got.begin(), got.end());
  // 3 and 5 have no common factor, so each plug-in gets 100 registrations of every call number:
  // 100 rounds of 0+1+2+3+4, or 1000 calls.
  EXPECT_EQ(byName, (std::map<std::string, std::uint64_t>{{"lib0.so", want[0]}, {"lib1.so", want[1]}, {"lib2.so", want[2]}}));
  EXPECT_EQ(want[0] + want[1] + want[2], 3000u);  // 300 rounds of 0+1+2+3+4
}

// Threads beyond those with a cell of their own (which add with a plain load and store) share
// cells and must add atomically: with every owned cell taken, threads that share one cell count
// at the same time, and not one call is lost.
TEST(DispatchCounts, ThreadsSharingACellLoseNoCall) {
  // One registration only: all threads add to the same row, so any lost call shows as a total that
  // is too small.
  DevTrapProcMap map;
  map[12]["_-_-_"].push_back(registration("/p/liba.so"));
  const strDllProcInfo& reg = map[12]["_-_-_"].front();
  fmrecv::DispatchCounts counts;
  counts.rebuild(map);
  // One at a time, so that cells are handed out in order: first every owned cell.
  for (unsigned t = 0; t < fmrecv::SpreadCounter::kOwnedCells; ++t) {
    // The thread's first count gives it its cell, and the join ends it before the next one starts.
    // The test counts on a cell staying taken after its thread has ended; otherwise the owned
    // cells would never run out.
    std::thread([&] { counts.count(reg); }).join();
  }
  // Then four rounds of the shared cells: the first thread of each round lands on the same cell.
  constexpr unsigned kShared = fmrecv::SpreadCounter::kSharedCells, kRounds = 4;
  // Long enough for the busy threads to run side by side; adds by a plain load and store would
  // then overwrite each other.
  constexpr std::uint64_t kCalls = 1000000;
  // onCell counts the threads that have their cell, ready the busy threads waiting at the start
  // line.
  std::atomic<unsigned> onCell{0}, ready{0};
  std::vector<std::thread> busy;
  for (unsigned t = 0; t < kRounds * kShared; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    std::thread thread([&, t] {
      // Takes the thread's cell. It must come before onCell is raised, since the loop starts the
      // next thread on that signal and the order of the cells depends on it.
      counts.count(reg);
      onCell.fetch_add(1);
      // The other threads of a round only use up their turn, so that after kShared threads the
      // next one is back on the first shared cell.
      if (t % kShared != 0) return;
      // A start line: the busy threads of the first rounds wait here until the last round's has
      // arrived, so that all four begin together.
      ready.fetch_add(1);
      while (ready.load() < kRounds) std::this_thread::yield();
      for (std::uint64_t i = 0; i < kCalls; ++i) counts.count(reg);
    });
    while (onCell.load() <= t) std::this_thread::yield();
    if (t % kShared == 0) {
      // Kept for later, as a join here would never return: this thread waits for busy threads that
      // the loop has yet to start.
      busy.push_back(std::move(thread));
    } else {
      thread.join();
    }
  }
  for (std::thread& t : busy) t.join();
  // One call from each thread of the first loop, one from each of the kRounds * kShared threads
  // that took their turn, and a million from each of the four busy ones. kCalls is 64 bits wide,
  // so its product is too.
  const std::uint64_t want = fmrecv::SpreadCounter::kOwnedCells + kRounds * kShared + kRounds * kCalls;
  // Read after every thread was joined, so the total is final.
  EXPECT_EQ(counts.snapshot(), (fmrecv::LabelledCounts{{"liba.so", want}}));
}

// SNMPv2c traps as net-snmp's senders encode them.
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
// The variable that names the trap in an SNMPv2c notification; its value, not this name, tells a
// sample alarm from another trap.
const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kSampleAlarm[] = {1, 3, 6, 1, 4, 1, 99999, 0, 1};
// Differs from kSampleAlarm in the last number only, so it reaches the same plug-in and is told
// apart there.
const oid kOtherTrap[] = {1, 3, 6, 1, 4, 1, 99999, 0, 9};
const oid kAlarmIdVar[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1};
const oid kFdnVar[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2};

// trapOidLength counts the numbers of the OID, not bytes; the conversion is made where the
// variable is added.
std::vector<unsigned char> v2Trap(const char* community, const oid* trapOid, std::size_t trapOidLength, long alarmId,
                                  const char* fdn) {
  return fmtest::buildPacket(SNMP_VERSION_2c, SNMP_MSG_TRAP2, community, [&](netsnmp_pdu* pdu) {
    long uptime = 100;
    // The protocol wants the uptime first and the trap's OID second, ahead of the trap's own
    // variables, so the order of these calls matters. Name lengths are in numbers and value
    // lengths in bytes. net-snmp copies the value, so a local variable will do.
    snmp_pdu_add_variable(pdu, kSysUpTime, 9, ASN_TIMETICKS, &uptime, sizeof uptime);
    snmp_pdu_add_variable(pdu, kTrapOid, 11, ASN_OBJECT_ID, trapOid, trapOidLength * sizeof(oid));
    snmp_pdu_add_variable(pdu, kAlarmIdVar, 9, ASN_INTEGER, &alarmId, sizeof alarmId);
    // The length leaves out the terminating zero, which is not part of an SNMP string.
    snmp_pdu_add_variable(pdu, kFdnVar, 9, ASN_OCTET_STR, fdn, std::strlen(fdn));
  });
}

// A receiver on a demo root (device 7 of type 12 at 127.0.0.1, the sample plug-in), fed a known
// series of datagrams; its /metrics shows each outcome under its own name.
TEST(ReceiverMetrics, ScrapeAfterKnownDatagrams) {
  // Declared first and so removed last, after the receiver that works below it has gone.
  fmtest::TempDir dir;
  const std::string root = dir.path() + "/root";
  // The same port goes to the script and into the settings.
  const int port = fmtest::freeUdpPort();
  // Only the script's normal output is dropped; its error messages still reach the test log.
  const std::string make = std::string(FM_SOURCE_DIR) + "/scripts/make-demo-root.sh " + root + " " + FM_BUILD_DIR +
                           " " + std::to_string(port) + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // In place before the receiver is built and until after it is gone, as the guard is destroyed
  // later than the receiver.
  fmtest::EnvGuard env("OVIX_ROOT", root.c_str());

  fmrecv::ReceiverSettings settings;
  settings.port = port;
  // Two communities with a space after the comma: the "ops" traps below are dispatched only if
  // that space is not taken as part of the name.
  settings.communities = "public, ops";
  settings.metricsListen = "127.0.0.1:0";
  fmrecv::Receiver receiver(settings);
  std::string why;
  ASSERT_TRUE(receiver.start(why)) << why;
  ASSERT_GT(receiver.metrics().port(), 0);

  const auto alarm = v2Trap("public", kSampleAlarm, 9, 1001, "NE=7/Board=1");
  const auto alarmOps = v2Trap("ops", kSampleAlarm, 9, 1002, "NE=7/Board=2");
  const auto outsideNe = v2Trap("public", kSampleAlarm, 9, 1001, "NE=8/Board=1");  // the plug-in: invalid
  const auto notAnAlarm = v2Trap("public", kOtherTrap, 9, 1001, "NE=7/Board=1");  // the plug-in ignores it
  // Equal to the first alarm except for its community, so nothing else can be why it is dropped.
  const auto wrongCommunity = v2Trap("private", kSampleAlarm, 9, 1001, "NE=7/Board=1");
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
  struct Step {
    // Null stands for the garbage bytes, which are an array and no vector.
    const std::vector<unsigned char>* data;
    const char* source;
    int times;
  } steps[] = {
      {&alarm, "127.0.0.1", 5},   {&alarmOps, "127.0.0.1", 2},  {&outsideNe, "127.0.0.1", 1},
      {&notAnAlarm, "127.0.0.1", 3}, {&alarm, "127.0.0.2", 4},   // 127.0.0.2 is no device: unmatched
      {&wrongCommunity, "127.0.0.1", 2}, {nullptr, "127.0.0.1", 6},
  };
  // These steps make 5+2+1+3+4+2+6 = 23 datagrams; the one after the reload is the 24th.
  for (const Step& s : steps) {
    for (int i = 0; i < s.times; ++i) {
      if (s.data == nullptr) {
        // Handed straight to the receiver and not sent over a socket, so no datagram can be lost
        // on the way and the counts are exact.
        receiver.handleDatagram(garbage, sizeof garbage, s.source);
      } else {
        receiver.handleDatagram(s.data->data(), s.data->size(), s.source);
      }
    }
  }
  // A reload must not set the counts back: the plug-in's 12 dispatches are 11 from before it and 1
  // from after.
  receiver.reload();
  receiver.handleDatagram(alarm.data(), alarm.size(), "127.0.0.1");  // through the reloaded map
  ASSERT_TRUE(receiver.makeDurable());
  // Durable means in the journal; the stored count follows once the database has them.
  ASSERT_TRUE(receiver.delivery().waitDelivered(std::chrono::seconds(10)));

  auto [status, body] = httpGet(receiver.metrics().port());
  ASSERT_EQ(status, "HTTP/1.1 200 OK");
  auto got = samples(body);
  // The counters line says the same as the scrape, row by row of the counter table.
  const std::string line = receiver.countersLine();
  // Runs over the counter table itself, so a row added there is compared without a change here.
  for (std::size_t i = 0; i < fmrecv::kCounterRows; ++i) {
    const fmrecv::CounterRow& row = fmrecv::kCounterTable[i];
    // Such a row has no series to compare with.
    if (row.metric == nullptr) continue;
    SCOPED_TRACE(row.key);
    // The space in front keeps a key from matching the end of a longer one.
    const std::string key = std::string(" ") + row.key + "=";
    const std::size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << line;
    // The value runs to the next space. For the last key find gives npos; the count is then still
    // far larger than the line, and substr stops at its end.
    const std::string value = line.substr(at + key.size(), line.find(' ', at + key.size()) - at - key.size());
    // Built in the form samples() uses for its keys: the bare name, or the name with one label in
    // braces.
    const std::string series =
        std::string(row.metric) + (row.label != nullptr ? std::string("{") + row.label + "=\"" + row.labelValue + "\"}" : "");
    // A series missing from the scrape reads as "" here and fails against the line's value.
    EXPECT_EQ(got[series], value) << series;
  }
  // Batches depend on timing: the histogram holds one observation per batch, each counted once.
  const std::string batches = got["fm_trapreceiver_store_seconds_count"];
  // The alarms may have gone to the database in one batch or in several, so only the lower bound
  // is known.
  EXPECT_GE(std::stoi(batches), 1);
  EXPECT_EQ(got["fm_trapreceiver_store_seconds_bucket{le=\"+Inf\"}"], batches);
  // With the histogram removed, the rest can be compared exactly. erase returns the next element,
  // because an iterator to the erased one could not be advanced.
  for (auto it = got.begin(); it != got.end();) {
    it = it->first.rfind("fm_trapreceiver_store_seconds", 0) == 0 ? got.erase(it) : std::next(it);
  }
  // Received is 23+1. Dispatched is 5+2+1+3 before the reload and 1 after, 12 in all. Of those,
  // 5+2+1 = 8 became stored alarms, 3 made nothing and 1 was invalid. The 4 unmatched came from
  // 127.0.0.2. The 8 trap records are 4+3+1.
  const std::map<std::string, std::string> want = {
      {"fm_trapreceiver_traps_received_total", "24"},
      {"fm_trapreceiver_traps_dispatched_total", "12"},
      {"fm_trapreceiver_traps_unmatched_total", "4"},
      {"fm_trapreceiver_traps_malformed_total", "6"},
      {"fm_trapreceiver_traps_invalid_total", "1"},
      {"fm_trapreceiver_alarms_stored_total", "8"},
      {"fm_trapreceiver_journal_waiting", "0"},
      {"fm_trapreceiver_reloads_total", "1"},
      {"fm_trapreceiver_reload_failures_total", "0"},
      {"fm_trapreceiver_last_reload_successful", "1"},
      {"fm_trapreceiver_traps_dropped_total{reason=\"community\"}", "2"},
      {"fm_trapreceiver_traps_dropped_total{reason=\"receive_buffer\"}", "0"},
      {"fm_trapreceiver_alarms_dropped_total{reason=\"spool_full\"}", "0"},
      {"fm_trapreceiver_alarms_dropped_total{reason=\"spool_error\"}", "0"},
      {"fm_trapreceiver_alarms_dropped_total{reason=\"dead_letter\"}", "0"},
      {"fm_trapreceiver_plugin_dispatch_total{plugin=\"libfm_sample_trap.so\"}", "12"},
      // Every trap that made no alarm left a record: 4 from no device, 3 the plug-in made
      // nothing of, 1 whose alarm it refused.
      {"fm_trapreceiver_traps_without_alarm_total{reason=\"unknown_device\"}", "4"},
      {"fm_trapreceiver_traps_without_alarm_total{reason=\"no_plugin\"}", "0"},
      {"fm_trapreceiver_traps_without_alarm_total{reason=\"no_alarm\"}", "3"},
      {"fm_trapreceiver_traps_without_alarm_total{reason=\"record_refused\"}", "1"},
      {"fm_trapreceiver_trap_records_stored_total", "8"},
      {"fm_trapreceiver_trap_records_waiting", "0"},
      {"fm_trapreceiver_trap_records_dropped_total{reason=\"spool_full\"}", "0"},
      {"fm_trapreceiver_trap_records_dropped_total{reason=\"spool_error\"}", "0"},
      {"fm_trapreceiver_trap_records_dropped_total{reason=\"dead_letter\"}", "0"},
      // Of the counters line's keys, with series of their own since the counter table:
      {"fm_trapreceiver_alarms_accepted_total", "8"},
      {"fm_trapreceiver_notifications_total{pdu=\"trap\"}", "16"},  // 24 less 6 malformed, 2 dropped
      {"fm_trapreceiver_notifications_total{pdu=\"inform\"}", "0"},
      {"fm_trapreceiver_informs_answered_total", "0"},
      {"fm_trapreceiver_informs_retransmitted_total", "0"},
      {"fm_trapreceiver_informs_not_kept_total", "0"},
      {"fm_trapreceiver_v3_reports_total", "0"},
      {"fm_trapreceiver_v3_refused_total{reason=\"unknown_user\"}", "0"},
      {"fm_trapreceiver_v3_refused_total{reason=\"auth_failure\"}", "0"},
      {"fm_trapreceiver_v3_refused_total{reason=\"not_in_time_window\"}", "0"},
      {"fm_trapreceiver_v3_refused_total{reason=\"low_level\"}", "0"},
      {"fm_trapreceiver_v3_refused_total{reason=\"unsupported_level\"}", "0"},
      {"fm_trapreceiver_v3_refused_total{reason=\"decryption\"}", "0"},
      {"fm_trapreceiver_v3_refused_total{reason=\"unknown_engine\"}", "0"},
      {"fm_trapreceiver_trap_records_accepted_total", "8"},
      {"fm_trapreceiver_database_up", "1"},
      {"fm_trapreceiver_journal_oldest_waiting_seconds", "0"},
      {"fm_trapreceiver_build_info{version=\"" FM_VERSION "\"}", "1"},
  };
  // Compares complete maps, so a series too many fails as well as one that is missing: a new
  // metric has to be added to the list above.
  EXPECT_EQ(got, want);
}

}  // namespace
