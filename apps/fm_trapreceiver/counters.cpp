// The receiver's counter table, the counters line and the README's metrics table made from it.
#include "counters.h"

#include <charconv>
#include <iterator>

namespace fmrecv {

// Counts the receiver's events and turns the counts into text. One table ties a counter id to its
// key, metric, label and wording, and both renderers walk that table in order, so a row's place
// there is its place in the output. For the counters line, addTo first copies the live receive
// counters into a snapshot, and countersLine then prints that snapshot. metricsTableMarkdown needs
// no counts, only the table and the short list of metrics that have no line key. The thread-local
// index below starts as unset, and pickCell supplies an index without storing it here.
__thread unsigned t_spreadCell = kUnsetCell;

// Hands out cell indexes: the first kOwnedCells calls each get an index of their own, later calls
// take turns on kSharedCells further ones. With 4 owned and 2 shared cells, successive calls would
// return 0, 1, 2, 3, 4, 5, 4, 5. Nothing here gives an index back, so a second call from the same
// thread uses up another one.
unsigned SpreadCounter::pickCell() {
  // One pair for the whole process, not one per counter object. Relaxed order is enough, because
  // only the uniqueness of the numbers matters and the atomic update itself gives that; no other
  // data is published through them.
  static std::atomic<unsigned> owned{0}, shared{0};
  unsigned n = owned.load(std::memory_order_relaxed);
  // A failed exchange reloads n with the current value and the bound is tested again, so owned
  // stops at kOwnedCells and cannot run past it. The weak form may also fail for no reason, which
  // only costs another turn.
  while (n < kOwnedCells && !owned.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
  }
  // A successful exchange leaves n at the value before the increment, which is the index just
  // claimed. The loop's other way out is n having reached kOwnedCells, so this test tells the two
  // apart.
  if (n < kOwnedCells) return n;
  // Several threads can land on the same shared cell, so an update there has to stand concurrent
  // writers. The remainder keeps the index within kOwnedCells to kOwnedCells + kSharedCells - 1,
  // even after the unsigned count wraps.
  return kOwnedCells + shared.fetch_add(1, std::memory_order_relaxed) % kSharedCells;
}

namespace {

using C = Counter;
// Short names to keep the table's rows readable. A value that can fall again, such as the
// journal's waiting entries, is a gauge; one that only adds up is a counter.
constexpr MetricKind kCount = MetricKind::Counter;
constexpr MetricKind kGauge = MetricKind::Gauge;

// Names used by several rows, which together form one metric and differ in their label value. Only
// the first row of such a group carries the help text and the others have nullptr, as the
// Prometheus text format allows one HELP line per metric name. Keep a group's rows together, and
// move the help text along if another row becomes the first.
constexpr const char* kDropped = "fm_trapreceiver_alarms_dropped_total";
constexpr const char* kDroppedHelp = "Alarms made by plug-ins and not stored, by reason.";
constexpr const char* kV3Refused = "fm_trapreceiver_v3_refused_total";
constexpr const char* kWithout = "fm_trapreceiver_traps_without_alarm_total";
constexpr const char* kRecordsDropped = "fm_trapreceiver_trap_records_dropped_total";
constexpr const char* kNotifications = "fm_trapreceiver_notifications_total";
constexpr const char* kTrapsDropped = "fm_trapreceiver_traps_dropped_total";

}  // namespace

// The counters line's keys are the scripts' names of the values and stay as they are; a new
// value is a row here (and, when the receive threads count it, an entry of Counter before
// Accepted).
const CounterRow kCounterTable[] = {
    {C::Received, "received", "fm_trapreceiver_traps_received_total", nullptr, nullptr, kCount,
     "Datagrams received on the trap ports.", "datagrams read from the trap sockets"},
    {C::Dispatched, "dispatched", "fm_trapreceiver_traps_dispatched_total", nullptr, nullptr, kCount,
     "Traps handed to at least one plug-in.", "traps handed to at least one plug-in"},
    {C::Unmatched, "unmatched", "fm_trapreceiver_traps_unmatched_total", nullptr, nullptr, kCount,
     "Traps no plug-in registration takes.", "traps no registration takes (`unknowndevice` + `noplugin`)"},
    {C::Invalid, "invalid", "fm_trapreceiver_traps_invalid_total", nullptr, nullptr, kCount,
     "Traps a plug-in found invalid.", "traps a plug-in found invalid (`CheckAlmValid`)"},
    {C::Malformed, "malformed", "fm_trapreceiver_traps_malformed_total", nullptr, nullptr, kCount,
     "Datagrams that are no SNMP trap.", "datagrams that are no trap (undecodable, cut)"},
    {C::Dropped, "dropped", nullptr, nullptr, nullptr, kCount, nullptr,
     "`droppedcommunity` + `droppedreceivebuffer`, the sum of `fm_trapreceiver_traps_dropped_total`: one key for "
     "both, kept for the scripts that read it"},
    {C::Accepted, "accepted", "fm_trapreceiver_alarms_accepted_total", nullptr, nullptr, kCount,
     "Alarms handed over by the plug-ins, and those the journal held at start.",
     "alarms handed over by the plug-ins, plus what the journal held at start"},
    {C::Stored, "stored", "fm_trapreceiver_alarms_stored_total", nullptr, nullptr, kCount,
     "Alarms written to the alarm database.", "alarms committed to `tbl_alarm` (a replayed duplicate counts once)"},
    {C::Waiting, "waiting", "fm_trapreceiver_journal_waiting", nullptr, nullptr, kGauge,
     "Alarms handed over and not yet written to the alarm database.", "alarms in the journal, not yet stored"},
    {C::SpoolFull, "spoolfull", kDropped, "reason", "spool_full", kCount, kDroppedHelp,
     "alarms refused: the journal had reached `SPOOL_MAX_BYTES`"},
    {C::SpoolError, "spoolerror", kDropped, "reason", "spool_error", kCount, nullptr,
     "alarms refused: the journal could not be written"},
    {C::DeadLetter, "deadletter", kDropped, "reason", "dead_letter", kCount, nullptr,
     "alarms the database refused on their own, kept in `tbl_alarm_deadletter`"},
    {C::Traps, "traps", kNotifications, "pdu", "trap", kCount,
     "SNMP notifications accepted, by PDU (a retransmitted inform counts in "
     "fm_trapreceiver_informs_retransmitted_total only).",
     "traps (v1, v2c, v3) accepted"},
    {C::Informs, "informs", kNotifications, "pdu", "inform", kCount, nullptr,
     "informs accepted (a retransmission counts as `informretransmitted` only)"},
    {C::InformsAnswered, "informsanswered", "fm_trapreceiver_informs_answered_total", nullptr, nullptr, kCount,
     "Informs answered, once what they made was durable.", "informs answered"},
    {C::InformsRetransmitted, "informretransmitted", "fm_trapreceiver_informs_retransmitted_total", nullptr, nullptr,
     kCount, "Retransmitted informs, answered again and not dispatched again.",
     "retransmissions answered again, not dispatched again"},
    {C::InformsNotKept, "informsnotkept", "fm_trapreceiver_informs_not_kept_total", nullptr, nullptr, kCount,
     "Informs left unanswered: what they made could not be kept in the journal.",
     "informs left unanswered: what they made could not be kept in the journal (see \"Informs and the journal\")"},
    {C::V3Reports, "v3reports", "fm_trapreceiver_v3_reports_total", nullptr, nullptr, kCount,
     "SNMPv3 Reports sent (engine discovery, time synchronisation).",
     "SNMPv3 engine discovery and time synchronisation answered"},
    {C::DeviceLookupFailed, "devicelookupfailed", nullptr, nullptr, nullptr, kCount, nullptr,
     "always 0: a trap's device is a lookup in the snapshot in memory, which cannot fail (a sender that is not "
     "in it counts as `unknowndevice`); kept for the scripts that read it, with no series of its own"},
    {C::V3UnknownUser, "v3unknownuser", kV3Refused, "reason", "unknown_user", kCount,
     "SNMPv3 messages refused, by reason.", "SNMPv3 refused: unknown user"},
    {C::V3AuthFailure, "v3authfailure", kV3Refused, "reason", "auth_failure", kCount, nullptr,
     "SNMPv3 refused: authentication failed (wrong pass phrase)"},
    {C::V3NotInTime, "v3notintime", kV3Refused, "reason", "not_in_time_window", kCount, nullptr,
     "SNMPv3 refused: outside the time window"},
    {C::V3LowLevel, "v3lowlevel", kV3Refused, "reason", "low_level", kCount, nullptr,
     "SNMPv3 refused: below `MIN_SECURITY_LEVEL`"},
    {C::V3UnsupportedLevel, "v3unsupportedlevel", kV3Refused, "reason", "unsupported_level", kCount, nullptr,
     "SNMPv3 refused: a level the user has no keys for"},
    {C::V3Decryption, "v3decryption", kV3Refused, "reason", "decryption", kCount, nullptr,
     "SNMPv3 refused: decryption failed (wrong privacy pass phrase)"},
    {C::V3UnknownEngine, "v3unknownengine", kV3Refused, "reason", "unknown_engine", kCount, nullptr,
     "SNMPv3 refused: an engine id that is not the receiver's"},
    {C::UnknownDevice, "unknowndevice", kWithout, "reason", "unknown_device", kCount,
     "Traps that made no alarm, by reason.", "traps from a sender that is no device of the snapshot"},
    {C::NoPlugin, "noplugin", kWithout, "reason", "no_plugin", kCount, nullptr,
     "traps of a device no plug-in is registered for (its type or the trap)"},
    {C::NoAlarm, "noalarm", kWithout, "reason", "no_alarm", kCount, nullptr,
     "traps the plug-ins took and made no alarm of"},
    {C::RecordRefused, "recordrefused", kWithout, "reason", "record_refused", kCount, nullptr,
     "traps whose alarm a plug-in refused"},
    {C::TrapRecords, "traprecords", "fm_trapreceiver_trap_records_accepted_total", nullptr, nullptr, kCount,
     "Trap records made, and those the journal held at start.",
     "trap records made (see \"Trap records\"), plus what the journal held at start"},
    {C::TrapRecordsStored, "traprecordsstored", "fm_trapreceiver_trap_records_stored_total", nullptr, nullptr, kCount,
     "Trap records written to tbl_trap.", "trap records committed to `tbl_trap`"},
    {C::TrapRecordsWaiting, "traprecordswaiting", "fm_trapreceiver_trap_records_waiting", nullptr, nullptr, kGauge,
     "Trap records in the journal, not yet written to tbl_trap.", "trap records in the journal, not yet stored"},
    {C::TrapRecordsSpoolFull, "traprecordsspoolfull", kRecordsDropped, "reason", "spool_full", kCount,
     "Trap records made and not stored, by reason.", "trap records refused: the journal was full"},
    {C::TrapRecordsSpoolError, "traprecordsspoolerror", kRecordsDropped, "reason", "spool_error", kCount, nullptr,
     "trap records refused: the journal could not be written"},
    {C::TrapRecordsDeadLetter, "traprecordsdeadletter", kRecordsDropped, "reason", "dead_letter", kCount, nullptr,
     "trap records the database refused on their own, kept in `tbl_trap_deadletter`"},
    {C::DroppedCommunity, "droppedcommunity", kTrapsDropped, "reason", "community", kCount,
     "Traps dropped before dispatch, by reason.", "datagrams with a community not in `COMMUNITIES`"},
    {C::DroppedReceiveBuffer, "droppedreceivebuffer", kTrapsDropped, "reason", "receive_buffer", kCount, nullptr,
     "datagrams lost in the full socket receive buffer (`SO_MEMINFO`, read at the receive thread's next wake-up)"},
    {C::Reloads, "reloads", "fm_trapreceiver_reloads_total", nullptr, nullptr, kCount,
     "Reloads of the configuration and the plug-ins that read every part.", "reloads (SIGHUP) that read every part"},
    {C::ReloadFailures, "reloadfailures", "fm_trapreceiver_reload_failures_total", nullptr, nullptr, kCount,
     "Reloads that kept a part as it was (a file refused, a part not read).",
     "reloads that kept a part as it was (a file refused, a part not read)"},
    {C::LastReloadSuccessful, "lastreloadsuccessful", "fm_trapreceiver_last_reload_successful", nullptr, nullptr,
     kGauge, "1 when the last reload read every part (or none has run), else 0.",
     "1 when the last reload read every part (or none has run), else 0"},
    {C::DatabaseUp, "databaseup", "fm_trapreceiver_database_up", nullptr, nullptr, kGauge,
     "1 while the alarm database takes what the delivery writes, 0 during an outage.",
     "1 while the alarm database takes what the delivery writes (or, before the first write, when it answered at "
     "start), 0 during an outage"},
    {C::OldestWaitingSeconds, "oldestwaitingseconds", "fm_trapreceiver_journal_oldest_waiting_seconds", nullptr,
     nullptr, kGauge, "Seconds the oldest entry waiting in the journal has waited (0 when none waits).",
     "seconds the oldest alarm or trap record waiting in the journal has waited, 0 when none waits (entries "
     "kept from before a restart count from the start)"},
};
// Taken from the initialiser, so an added row is counted without a change here.
const std::size_t kCounterRows = std::size(kCounterTable);

// In the order of MetricOnlyId.
const MetricOnly kMetricsOnly[] = {
    {"fm_trapreceiver_build_info", "gauge", "The receiver's version (label version); always 1.",
     "1, with the label `version` (this build's)"},
    {"fm_trapreceiver_store_seconds", "histogram", "Seconds one batch of alarms took to write to the alarm database.",
     "seconds per batch write to the database"},
    {"fm_trapreceiver_plugin_dispatch_total", "counter", "Calls of a trap plug-in's processing functions.",
     "calls of each trap plug-in (label `plugin`: the library's file name)"},
};

// Overwrites the snapshot's receive counters rather than adding to what is there, and leaves the
// other entries alone apart from the two set below. The counters are loaded one after another, so
// with threads still counting the values need not belong to one instant.
void ReceiveCounters::addTo(CounterSnapshot& s) const {
  // The index serves both arrays, so the receive threads' ids must be exactly 0 to
  // kReceiveCounters - 1.
  for (int c = 0; c < kReceiveCounters; ++c) s.value[c] = m_counters[c].load();
  // Summed from the copied values, not from the live counters, so that the total agrees with its
  // two parts in the same snapshot: 3 and 2 give 5 even if a datagram is dropped meanwhile. It has
  // to come after the loop, which could otherwise overwrite it or leave it summing old values.
  s[Counter::Dropped] = s[Counter::DroppedCommunity] + s[Counter::DroppedReceiveBuffer];
  s[Counter::DeviceLookupFailed] = 0;
}

// Gives one line without a line break at its end, such as "fm_trapreceiver counters: received=12
// dispatched=10" and so on through the table. Zero values are printed too, so the set of keys does
// not vary.
std::string countersLine(const CounterSnapshot& s) {
  std::string line = "fm_trapreceiver counters:";
  // Saves regrowing the string while the rows are added; a longer line still fits.
  line.reserve(1024);
  // A 64-bit integer takes at most 20 characters with its sign. The conversion's error code is not
  // looked at, so the buffer must stay large enough for the longest value.
  char number[24];
  for (const CounterRow& row : kCounterTable) {
    line += ' ';
    line += row.key;
    line += '=';
    // to_chars writes no terminating NUL, so the end of the digits is known only from r.ptr.
    const auto r = std::to_chars(number, number + sizeof number, s[row.id]);
    line.append(number, r.ptr);
  }
  return line;
}

// Builds the table as Markdown text: the rows with a line key first, then the metrics that only
// /metrics has. Texts go in unescaped, so a vertical bar or a line break in a row's meaning would
// break the table.
std::string metricsTableMarkdown() {
  std::string out =
      "| Line key | Metric | Type | Meaning |\n"
      "|---|---|---|---|\n";
  for (const CounterRow& row : kCounterTable) {
    std::string metric = "(the line only)";
    // A row without a metric keeps the text above; building a string from the null pointer would
    // be undefined. A labelled row comes out as
    // fm_trapreceiver_traps_dropped_total{reason="community"}, in backquotes.
    if (row.metric != nullptr) {
      metric = std::string("`") + row.metric;
      // Only label is tested, so a row that sets it must set labelValue as well.
      if (row.label != nullptr) metric += std::string("{") + row.label + "=\"" + row.labelValue + "\"}";
      metric += "`";
    }
    // The parentheses are needed because + binds tighter than the conditional. The type column
    // stays empty for a row without a metric, whatever its kind says, and a kind other than Gauge
    // reads as "counter".
    out += std::string("| `") + row.key + "` | " + metric + " | " +
           (row.metric == nullptr ? "" : row.kind == MetricKind::Gauge ? "gauge" : "counter") + " | " + row.meaning +
           " |\n";
  }
  // These have their type as text, since one is a histogram, which the conditional above has no
  // word for.
  for (const MetricOnly& m : kMetricsOnly) {
    out += std::string("| (/metrics only) | `") + m.name + "` | " + m.type + " | " + m.meaning + " |\n";
  }
  return out;
}

}  // namespace fmrecv
