// The alarm processing task: one thread that holds (or waits for) the service's lock and, while
// it holds it, applies the stored alarms of every receiver in their final order and the
// operators' actions, each batch committed with the cursor (life_store.h). Any database failure
// drops what it holds in memory and the lock, and it starts again from what the database says.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "alarm_life.h"
#include "alarmd_settings.h"
#include "change_feed.h"
#include "life_store.h"

namespace fmalarm {

struct ProcessorStats {
  bool active = false;
  Cursor cursor;
  long long newestStored = 0;
  long long lagAlarms = 0;   // stored alarms beyond the cursor (by AlarmSeq)
  double lagSeconds = 0;     // how long the processor has been behind; 0 when caught up
  std::map<std::pair<int, int>, long long> current;  // (status, level) -> current alarms
  std::map<std::string, unsigned long long> processed;  // change kind -> stored alarms applied
  unsigned long long batches = 0;
  unsigned long long failures = 0;  // database failures that made it start again
  // The change log drops changes a remote-notify plug-in has not been given (NOTIFY_BACKLOG_MAX).
  bool notifyBacklogFull = false;
};

struct ActionResult {
  enum Kind { Done, NotFound, Conflict, Unavailable } kind = Unavailable;
  std::string why;
  AlarmRow alarm;           // Done: the alarm after the action
  long long changeSeq = 0;  // Done: the change it made
};

class Processor {
public:
  Processor(const AlarmdSettings& settings, const Ovixfmdb::DBSettings& db, ChangeFeed& feed);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The lowest change every remote-notify registration was given (NotifyManager::floor): the
  // change log keeps what lies beyond it, up to NOTIFY_BACKLOG_MAX. Before start().
  void setNotifyFloor(std::function<long long()> floor) { m_notifyFloor = std::move(floor); }

  void start();
  // Ends the thread (a wait on the database is cut short); releases the lock.
  void stop();
  // The alarm configuration is read again before the next batch.
  void reloadConfig() { m_reload.store(true); }

  // Runs an operator's action in the processing thread and waits for its commit, at most `wait`.
  ActionResult submit(Action action, long long ref, const std::string& operatorName, std::chrono::milliseconds wait);

  ProcessorStats stats() const;
  bool active() const { return m_active.load(); }
  // The last change committed when this fm_alarmd last became active.
  long long activeFrom() const { return m_activeFrom.load(); }

private:
  struct Pending {
    Action action;
    long long ref;
    std::string operatorName;
    std::promise<ActionResult> reply;
  };

  void run();
  bool becomeActive();
  void loseActive(const std::string& why);
  void runActions();
  bool runBatch();  // true when a full batch was read (more may be waiting)
  void failPending(const std::string& why);
  void publishStats(bool caughtUp);
  void idle(std::chrono::milliseconds wait);

  // Drops a read ahead, waiting for it to end (its connection is not used then).
  void dropReadAhead();
  // The newest change the change log may drop once `newest` is committed (see setNotifyFloor).
  long long pruneLimit(long long newest);

  AlarmdSettings m_settings;
  std::shared_ptr<SACancelToken> m_cancel;
  LifeStore m_store;
  // A connection of its own that reads the next batch while the last one commits (no lock: it
  // only reads).
  LifeStore m_reader;
  std::future<std::vector<StoredAlarm>> m_readAhead;
  ChangeFeed& m_feed;
  AlarmBook m_book;
  Cursor m_cursor;
  std::vector<StoredAlarm> m_stored;
  std::vector<Change> m_changes;

  std::atomic<bool> m_active{false};
  std::atomic<long long> m_activeFrom{0};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_reload{false};
  std::thread m_thread;

  std::mutex m_queueLock;
  std::condition_variable m_wake;
  std::deque<std::unique_ptr<Pending>> m_queue;

  mutable std::mutex m_statsLock;
  ProcessorStats m_stats;
  std::chrono::steady_clock::time_point m_caughtUpAt;
  std::chrono::steady_clock::time_point m_newestReadAt;
  std::string m_outage;  // the failure being reported, "" while all is well
  std::function<long long()> m_notifyFloor;
  bool m_backlogFull = false;
};

}  // namespace fmalarm
