// The remote-notify feeding's own connection to the alarm database: each registration's cursor
// in tbl_alarmd_notify, and the changes after it that its condition selects. Every write is a
// transaction of its own, apart from the alarm processing's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "alarm_filter.h"
#include "alarm_sql.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmalarm {

// One registration of a plug-in: its file name, its register condition and its place among the
// plug-in's rows of that condition (1, 2, ...).
struct NotifyKey {
  std::string plugin;
  std::string condition;
  int ordinal = 1;
  bool operator==(const NotifyKey& o) const {
    return plugin == o.plugin && condition == o.condition && ordinal == o.ordinal;
  }
};

class NotifyStore {
public:
  NotifyStore(Ovixfmdb::DBSettings settings, std::shared_ptr<SACancelToken> cancel);
  ~NotifyStore();
  NotifyStore(const NotifyStore&) = delete;
  NotifyStore& operator=(const NotifyStore&) = delete;

  void disconnect();

  // The cursor of `key`, made when it has none: a registration whose condition was changed goes
  // on where the plug-in's rows stand that no registration of `registered` (every registration of
  // the plug-in now) names any more, the lowest of them (those rows are removed); else it starts
  // after change `from`. Throws SAException.
  long long openCursor(const NotifyKey& key, const std::vector<NotifyKey>& registered, long long from, long long now);
  // Moves the cursor of `key` on to `seq` (never back), in a transaction of its own. Throws.
  void advance(const NotifyKey& key, long long seq, long long now);
  // ChangeSeq of the oldest change the log keeps; 0 when it is empty. Throws SAException.
  long long oldestChange();
  // The changes in (after, upto] whose alarm the condition selects, in order. Throws
  // SAException (std::invalid_argument for conditions without SQL, refused at load).
  std::vector<ChangeRow> readMatching(long long after, long long upto, const AlarmQuery& condition);

private:
  SAConnection& conn();
  std::string table(const char* name) const { return m_settings.tablePrefix + name; }

  Ovixfmdb::DBSettings m_settings;
  std::shared_ptr<SACancelToken> m_cancel;
  std::unique_ptr<SAConnection> m_conn;
};

}  // namespace fmalarm
