// Cursors of the remote-notify registrations and the changes they are given.
#include "notify_store.h"

#include <algorithm>

#include "fm_apps/database.h"

namespace fmalarm {

NotifyStore::NotifyStore(Ovixfmdb::DBSettings settings, std::shared_ptr<SACancelToken> cancel)
    : m_settings(std::move(settings)), m_cancel(std::move(cancel)) {}

NotifyStore::~NotifyStore() { disconnect(); }

void NotifyStore::disconnect() {
  if (m_conn) m_conn->Disconnect();
  m_conn.reset();
}

SAConnection& NotifyStore::conn() {
  if (m_conn && m_conn->isConnected()) return *m_conn;
  m_conn.reset();
  m_conn = fmapp::connectOwn(m_settings, m_cancel);
  return *m_conn;
}

long long NotifyStore::openCursor(const NotifyKey& key, const std::vector<NotifyKey>& registered, long long from,
                                  long long now) {
  // Statements of their own, no transaction around them: two registrations opening at once on
  // SQLite would otherwise each hold a read lock the other's write waits for.
  SAConnection& c = conn();
  SACommand rows(&c, "select RegCondition, Ordinal, LastChangeSeq from " + table("tbl_alarmd_notify") + " where PlugIn = ?");
  rows.bind(1, key.plugin);
  rows.Execute();
  std::vector<NotifyKey> orphans;
  long long start = from;
  bool found = false, orphaned = false;
  while (rows.FetchNext()) {
    NotifyKey k{key.plugin, rows.Field(1).asString(), static_cast<int>(rows.Field(2).asLong())};
    const long long seq = rows.Field(3).asLong();
    if (k == key) {
      start = seq;
      found = true;
    } else if (std::find(registered.begin(), registered.end(), k) == registered.end()) {
      orphans.push_back(k);
      start = orphaned ? std::min(start, seq) : seq;
      orphaned = true;
    }
  }
  rows.Close();
  if (found) return start;
  // Another fm_alarmd may make the row at the same moment: its value counts then. The row is
  // made before the ones it goes on from are removed, so a crash between them loses no place.
  SACommand make(&c, "insert into " + table("tbl_alarmd_notify") +
                         " (PlugIn, RegCondition, Ordinal, LastChangeSeq, UpdatedUtc) values (?, ?, ?, ?, ?)"
                         " on conflict do nothing");
  make.bind(1, key.plugin).bind(2, key.condition).bind(3, key.ordinal).bind(4, start).bind(5, now);
  make.Execute();
  for (const NotifyKey& o : orphans) {
    SACommand drop(&c, "delete from " + table("tbl_alarmd_notify") + " where PlugIn = ? and RegCondition = ? and Ordinal = ?");
    drop.bind(1, o.plugin).bind(2, o.condition).bind(3, o.ordinal);
    drop.Execute();
  }
  SACommand read(&c, "select LastChangeSeq from " + table("tbl_alarmd_notify") +
                         " where PlugIn = ? and RegCondition = ? and Ordinal = ?");
  read.bind(1, key.plugin).bind(2, key.condition).bind(3, key.ordinal);
  read.Execute();
  if (read.FetchNext()) start = read.Field(1).asLong();
  return start;
}

void NotifyStore::advance(const NotifyKey& key, long long seq, long long now) {
  // A cursor only moves on: one fm_alarmd that takes over while another still finishes a call
  // must not send it back.
  SACommand cmd(&conn(), "update " + table("tbl_alarmd_notify") +
                             " set LastChangeSeq = ?, UpdatedUtc = ? where PlugIn = ? and RegCondition = ? and Ordinal = ?"
                             " and LastChangeSeq < ?");
  cmd.bind(1, seq).bind(2, now).bind(3, key.plugin).bind(4, key.condition).bind(5, key.ordinal).bind(6, seq);
  cmd.Execute();
}

long long NotifyStore::oldestChange() {
  SACommand cmd(&conn(), "select coalesce(min(ChangeSeq), 0) from " + table("tbl_alarmd_change"));
  cmd.Execute();
  return cmd.FetchNext() ? cmd.Field(1).asLong() : 0;
}

std::vector<ChangeRow> NotifyStore::readMatching(long long after, long long upto, const AlarmQuery& condition) {
  return readMatchingChanges(conn(), m_settings.tablePrefix, after, upto, condition.conds);
}

}  // namespace fmalarm
