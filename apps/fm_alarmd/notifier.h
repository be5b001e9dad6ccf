// Northbound: the remote-notify plug-ins of the root (the library's LoadRemoteNotifyDll) fed
// with the committed changes their register conditions select (notify_condition.h), each
// registration by a thread of its own from a cursor of its own in the database (notify_store.h),
// so that one slow or failing plug-in holds neither the alarm processing nor another plug-in.
//
// A registration's cursor moves on only once its call reported the records delivered (a failed
// call is made again with the same records after a pause that doubles up to
// NOTIFY_RETRY_MAX_MS), so nothing is skipped: every change reaches a plug-in at least once. The
// change log keeps what the slowest registration has not been given (floor()), up to
// NOTIFY_BACKLOG_MAX changes behind the newest; a registration that finds changes gone before it
// was given them says so in the run log and counts them as skipped.
//
// Only the active fm_alarmd calls plug-ins; a standby's registrations wait. A new registration
// starts with the first change made after fm_alarmd became active with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarmd_settings.h"
#include "change_feed.h"
#include "fm_alarmd/remote_notify.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "notify_condition.h"
#include "notify_store.h"

class ACE_DLL;
struct strRemoteNotifyDllProcInfo;
namespace prometheus {
struct MetricFamily;
}

namespace fmalarm {

// What the registrations need of the alarm processing (Processor).
struct ProcessingRole {
  std::function<bool()> active;           // this fm_alarmd is the active one
  std::function<long long()> activeFrom;  // the last change committed when it became active
};

struct NotifierStats {
  NotifyKey key;
  std::string refused;      // why it is not called (a condition that does not parse); "" when it runs
  long long cursor = -1;    // the last change given and delivered (or passed over); -1 not read yet
  long long lag = 0;        // committed changes beyond the cursor (0 on a standby)
  unsigned long long delivered = 0;  // records delivered
  unsigned long long failures = 0;   // calls that failed
  unsigned long long skipped = 0;    // changes dropped from the log before it was given them
  long long lastSuccessUtc = 0;      // the last call that delivered records; 0 for none
  std::string lastError;             // why the last call failed ("" once one succeeded again)
};

// One registration and its thread.
class Notifier {
public:
  Notifier(NotifyKey key, fmnotify::NotifyFunc func, AlarmQuery condition, std::vector<NotifyKey> siblings,
           const AlarmdSettings& settings, const Ovixfmdb::DBSettings& db, ChangeFeed& feed, ProcessingRole role);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void start();
  // Ends the thread once a call under way returns.
  void stop();
  // The cursor as this process knows it (changes up to it were given and delivered); -1 while
  // it has not been read from the database.
  long long cursor() const { return m_cursor.load(); }
  NotifierStats stats() const;

private:
  void run();
  // Waits `wait` or until stop(); false once stopping.
  bool pause(std::chrono::milliseconds wait);
  // One round: the next changes read, given and the cursor moved on. Throws SAException.
  void round();
  void advance(long long seq);
  void failed(const std::vector<ChangeRow>& rows, unsigned int delivered, const std::string& why);

  NotifyKey m_key;
  std::string m_name;  // "<plug-in> [<condition>]" (and "#<ordinal>") for the run log
  fmnotify::NotifyFunc m_func;
  AlarmQuery m_condition;
  std::vector<NotifyKey> m_siblings;
  AlarmdSettings m_settings;
  ChangeFeed& m_feed;
  ProcessingRole m_role;
  std::shared_ptr<SACancelToken> m_cancel;
  NotifyStore m_store;

  std::atomic<long long> m_cursor{-1};
  std::atomic<bool> m_stop{false};
  std::mutex m_waitLock;
  std::condition_variable m_wake;
  std::thread m_thread;
  std::chrono::milliseconds m_backOff;
  int m_pauseMs = 0;  // FM_ALARMD_NOTIFY_PAUSE_MS

  mutable std::mutex m_statsLock;
  NotifierStats m_stats;
  long long m_failedSince = 0;       // failed calls in a row
  long long m_loggedFailureAt = 0;   // when the last failure line was written
  bool m_databaseDown = false;
};

class NotifyManager {
public:
  NotifyManager(const AlarmdSettings& settings, const Ovixfmdb::DBSettings& db, ChangeFeed& feed, ProcessingRole role);
  ~NotifyManager();
  NotifyManager(const NotifyManager&) = delete;
  NotifyManager& operator=(const NotifyManager&) = delete;

  // Loads the plug-ins of <root>common/alarm/plugins/fm/remotenotifydll/ and makes a registration
  // of each row; a row whose condition does not parse is said in the run log and not called.
  void load();
  // Registrations given by the caller rather than loaded (tests and benchmarks); before start().
  void add(const std::string& plugin, const std::string& condition, fmnotify::NotifyFunc func);
  void start();
  // Ends every thread, then tells each plug-in (FmRemoteNotifyStop) and unloads it.
  void stop();

  // The lowest cursor of the running registrations: every change up to it was given to each of
  // them. The largest value for none; 0 while one has not read its cursor yet.
  long long floor() const;
  std::vector<NotifierStats> stats() const;
  // The registrations for /api/v1/status: [{"plugin", "condition", "row", "called", "refused",
  // "cursor", "lagChanges", "delivered", "failures", "skipped", "lastSuccessUtc", "lastError"}].
  nlohmann::json statusJson() const;
  // fm_alarmd_notify_delivered_total, _failures_total, _skipped_total, _lag_changes and
  // _last_success_seconds, each with the labels plugin, condition and row.
  std::vector<prometheus::MetricFamily> metricFamilies() const;

private:
  struct Registration {
    NotifyKey key;
    fmnotify::NotifyFunc func = nullptr;
    std::string refused;
    AlarmQuery condition;
  };
  void registerRow(const std::string& plugin, const std::string& condition, fmnotify::NotifyFunc func);

  AlarmdSettings m_settings;
  Ovixfmdb::DBSettings m_db;
  ChangeFeed& m_feed;
  ProcessingRole m_role;
  std::list<ACE_DLL*> m_plugins;
  std::vector<Registration> m_registrations;
  std::vector<std::unique_ptr<Notifier>> m_notifiers;
  bool m_stopped = false;
};

}  // namespace fmalarm
