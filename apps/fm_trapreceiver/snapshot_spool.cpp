// The copies of the device snapshot and of the alarm configuration in the spool directory.
#include "snapshot_spool.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "fm_apps/files.h"
#include "fm_apps/text.h"

namespace fmrecv {

namespace {

// The layout of both files; a file of another format is not read.
constexpr const char* kFormat = "1";
// Written to the `meta` table and compared on reading, so a device file put in place of the alarm
// configuration, or the other way round, is refused.
constexpr const char* kDevicesKind = "devices";
constexpr const char* kAlarmConfigKind = "alarm-config";

// sqlite3_close() refuses to close while a statement is still open. Declare a Db before the Stmt
// objects made from it, so that they are destroyed first.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
struct Finalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

// An SQLite failure, carrying sqlite3_errmsg.
struct Failure {
  std::string text;
};

// SQLITE_ROW and SQLITE_DONE are results of a step, not errors. A read loop can therefore hand
// over the code that ended it, and only a real failure throws.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw Failure{sqlite3_errmsg(db)};
}

// Runs several statements from one string, separated by ';', and stops at the first that fails.
void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); }

// On an error SQLite sets the statement pointer to null, so throwing before it is wrapped leaks
// nothing.
Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
  return Stmt(st);
}

// Texts are stored as blobs: device texts need not be UTF-8, and every byte comes back.
void bindText(sqlite3_stmt* st, int at, const std::string& text) {
  // SQLITE_STATIC means SQLite keeps the pointer and copies nothing: `text` must live unchanged
  // until stepDone() has run the row. Parameters count from 1. An empty string has a non-null data
  // pointer and is bound as an empty blob, not as NULL, so it passes the `not null` columns.
  sqlite3_bind_blob(st, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Columns count from 0, unlike parameters. SQLite returns a null pointer for an empty blob as well
// as for NULL, and both become "". The bytes are copied because the pointer is valid only until
// the next step.
std::string columnText(sqlite3_stmt* st, int at) {
  const void* p = sqlite3_column_blob(st, at);
  const int n = sqlite3_column_bytes(st, at);
  return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// Opens `file` (`flags`: SQLITE_OPEN_READONLY or _READWRITE); throws Failure.
Db openDb(const std::string& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes the handle before the check: SQLite normally hands one out even when opening fails, and
  // it has to be closed then too. The error text is copied while the handle is still open.
  Db db(raw);
  check(raw, rc);
  return db;
}

// For statements that return no rows. The reset makes the statement ready for the next row, and
// clearing the bindings drops the pointers bindText() left in it.
void stepDone(sqlite3* db, sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) throw Failure{sqlite3_errmsg(db)};
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

// Writes `file` whole: `fill` puts the tables into a fresh database under a temporary name,
// which is synced and renamed over `file`.
bool writeWhole(const std::string& file, const char* kind, std::int64_t readAt,
                const std::function<void(sqlite3*)>& fill, std::string& why) {
  if (!fmapp::makeDirectories(fmapp::directoryOf(file), fmapp::kSpoolDirectoryMode, why)) return false;
  // In the same directory as `file`, so that rename() stays within one file system and replaces
  // the old copy in one step. The unlink clears what an interrupted run left, which O_EXCL would
  // otherwise trip over.
  const std::string temp = file + ".new";
  ::unlink(temp.c_str());
  // Made here with its mode, so that SQLite never makes it with a wider one.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  bool ok = false;
  try {
    // Lives inside the try block, so the database is closed, whether it succeeds or throws, before
    // the file is synced, renamed or removed.
    Db db = openDb(temp, SQLITE_OPEN_READWRITE);
    sqlite3* raw = db.get();
    {
      // A file that is renamed into place only once complete needs no journal of its own.
      exec(raw, "pragma journal_mode=off; pragma synchronous=off; begin;"
                "create table meta (key text primary key, value text not null);");
      Stmt meta = prepare(raw, "insert into meta (key, value) values (?, ?)");
      for (const auto& kv : {std::make_pair("format", std::string(kFormat)), std::make_pair("kind", std::string(kind)),
                             std::make_pair("read_at", std::to_string(readAt))}) {
        sqlite3_bind_text(meta.get(), 1, kv.first, -1, SQLITE_STATIC);
        sqlite3_bind_text(meta.get(), 2, kv.second.c_str(), -1, SQLITE_TRANSIENT);
        stepDone(raw, meta.get());
      }
      meta.reset();
      // Runs inside the transaction begun above, so `fill` must not begin or commit one. It
      // reports a failure by throwing Failure, which skips the commit and leaves `ok` false.
      fill(raw);
      exec(raw, "commit");
      ok = true;
    }
  } catch (const Failure& f) {
    why = temp + ": " + f.text;
  }
  // With synchronous=off SQLite does not sync, so it is done here, and before the rename:
  // otherwise a power loss could leave the final name on a file whose contents never reached the
  // disk.
  if (ok && !fmapp::syncFile(temp)) {
    why = "cannot sync " + temp + ": " + std::strerror(errno);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    why = "cannot rename " + temp + " to " + file + ": " + std::strerror(errno);
    ok = false;
  }
  // Up to the rename `file` is untouched, so after a failure the previous copy is still there to
  // be loaded.
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The new file is already in place, so the result of this call does not change the answer.
  fmapp::syncDirectory(fmapp::directoryOf(file));  // the rename itself
  return true;
}

// Opens `file` for reading and checks it is whole and of `kind`; `read` then reads its tables.
bool readWhole(const std::string& file, const char* kind, std::int64_t& readAt,
               const std::function<void(sqlite3*)>& read, bool& exists, std::string& why) {
  struct stat st {};
  // Lets the caller tell "nothing kept yet" from "kept but unusable": a damaged file returns false
  // with `exists` true.
  exists = ::stat(file.c_str(), &st) == 0;
  if (!exists) {
    why = "none is kept in " + file;
    return false;
  }
  try {
    Db db = openDb(file, SQLITE_OPEN_READONLY);
    sqlite3* raw = db.get();
    // quick_check gives the single row `ok` for a sound database and otherwise rows that describe
    // the damage, of which the first goes into the message.
    Stmt quick = prepare(raw, "pragma quick_check");
    if (sqlite3_step(quick.get()) != SQLITE_ROW) throw Failure{sqlite3_errmsg(raw)};
    const std::string verdict = columnText(quick.get(), 0);
    if (verdict != "ok") throw Failure{"damaged (" + verdict + ")"};
    quick.reset();
    std::string format, fileKind, at;
    Stmt meta = prepare(raw, "select key, value from meta");
    for (int r; (r = sqlite3_step(meta.get())) == SQLITE_ROW;) {
      const std::string key = columnText(meta.get(), 0);
      const std::string value = columnText(meta.get(), 1);
      if (key == "format") format = value;
      if (key == "kind") fileKind = value;
      if (key == "read_at") at = value;
    }
    // Checked before `read` runs, so its queries can count on the tables this kind and format
    // have. A missing `meta` row leaves its text empty and is refused here as well.
    if (format != kFormat || fileKind != kind) {
      throw Failure{"not a " + std::string(kind) + " file of format " + kFormat + " (format \"" + format + "\", kind \"" +
                    fileKind + "\")"};
    }
    long long when = 0;
    // The time does not decide whether the file is usable: if it is missing or not a number, 0 is
    // given and the tables are still read.
    readAt = fmapp::parseInteger(at, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), when)
                 ? when
                 : 0;
    // A Failure thrown by `read` ends in the same catch and gets the file name in front.
    read(raw);
    return true;
  } catch (const Failure& f) {
    why = file + ": " + f.text;
    return false;
  }
}

// Must compare every member of AlmStaticConStrc. One left out would make a changed configuration
// look equal. A new member also belongs in kAlarmColumns and in both functions that save and load
// the alarms.
bool sameRecord(const AlmStaticConStrc& a, const AlmStaticConStrc& b) {
  return a.GroupID == b.GroupID && a.AlarmID == b.AlarmID && a.Reserved1 == b.Reserved1 && a.Reserved2 == b.Reserved2 &&
         a.Reserved3 == b.Reserved3 && a.AlarmLevel == b.AlarmLevel && a.DefineField == b.DefineField &&
         a.PosFieldNum == b.PosFieldNum && a.ClearStrategy == b.ClearStrategy && a.Reserved4 == b.Reserved4 &&
         a.AlarmName == b.AlarmName && a.Reserved5 == b.Reserved5 && a.ExpFormat == b.ExpFormat &&
         a.Reserved6 == b.Reserved6 && a.Reserved7 == b.Reserved7 && a.Reserved8 == b.Reserved8 &&
         a.Reserved9 == b.Reserved9 && a.Reserved10 == b.Reserved10 && a.Reserved11 == b.Reserved11 &&
         a.Reserved12 == b.Reserved12;
}

}  // namespace

bool sameAlarmConfig(const AlarmConfigMap& a, const AlarmConfigMap& b) {
  if (a.size() != b.size()) return false;
  // Both levels are walked in step, which relies on equal maps giving their keys in the same
  // order. The size checks before each loop keep the second iterator from running past its end.
  for (auto ga = a.begin(), gb = b.begin(); ga != a.end(); ++ga, ++gb) {
    if (ga->first != gb->first || ga->second.size() != gb->second.size()) return false;
    for (auto ra = ga->second.begin(), rb = gb->second.begin(); ra != ga->second.end(); ++ra, ++rb) {
      if (ra->first != rb->first || !sameRecord(ra->second, rb->second)) return false;
    }
  }
  return true;
}

// Must run before a save or load, as both file names are made here. Trailing slashes go, except
// that a lone "/" stays: `spool//` gives `spool/device-snapshot.sqlite`.
void SnapshotSpool::setDirectory(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  m_dir = std::move(dir);
  m_devices = m_dir + "/device-snapshot.sqlite";
  m_alarmConfig = m_dir + "/alarm-config.sqlite";
}

// `zones` is dereferenced without a test, so the snapshot must carry a zone table, if only an
// empty one. Both tables go into one transaction of writeWhole(), so a reader finds devices and
// zones of the same snapshot.
bool SnapshotSpool::saveDevices(const DeviceSnapshot& snapshot, std::string& why) {
  return writeWhole(
      m_devices, kDevicesKind, snapshot.readAt,
      [&](sqlite3* db) {
        exec(db, "create table device (SourceIP blob primary key, DevID integer not null, DevType integer not null, "
                 "FDN blob not null);"
                 "create table zone (NEFDN blob primary key, ZoneMinutes integer not null, DstMinutes integer not null);");
        Stmt dev = prepare(db, "insert into device (SourceIP, DevID, DevType, FDN) values (?, ?, ?, ?)");
        for (const auto& [ip, d] : snapshot.bySource) {
          bindText(dev.get(), 1, ip);
          // Bound as 64 bits, so ids above 2147483647 keep their value instead of turning
          // negative; loadDevices() casts them back to unsigned int.
          sqlite3_bind_int64(dev.get(), 2, d.devId);
          sqlite3_bind_int64(dev.get(), 3, d.devType);
          bindText(dev.get(), 4, d.neFdn);
          stepDone(db, dev.get());
        }
        Stmt zone = prepare(db, "insert into zone (NEFDN, ZoneMinutes, DstMinutes) values (?, ?, ?)");
        for (const auto& [fdn, z] : *snapshot.zones) {
          bindText(zone.get(), 1, fdn);
          sqlite3_bind_int64(zone.get(), 2, z.zoneMinutes);
          sqlite3_bind_int64(zone.get(), 3, z.dstMinutes);
          stepDone(db, zone.get());
        }
      },
      why);
}

// For a snapshot whose contents are still the same: changes the time in place and leaves the
// device and zone rows alone, where saveDevices() would write the whole file again.
bool SnapshotSpool::touchDevices(std::int64_t readAt, std::string& why) {
  try {
    // Opened without SQLITE_OPEN_CREATE, so a missing file is a failure and no empty database
    // appears in its place.
    Db db = openDb(m_devices, SQLITE_OPEN_READWRITE);
    sqlite3* raw = db.get();
    // One row in SQLite's own transaction (its rollback journal takes the file's mode).
    Stmt st = prepare(raw, "update meta set value = ? where key = 'read_at'");
    const std::string at = std::to_string(readAt);
    sqlite3_bind_text(st.get(), 1, at.c_str(), -1, SQLITE_STATIC);
    stepDone(raw, st.get());
    return true;
  } catch (const Failure& f) {
    why = m_devices + ": " + f.text;
    return false;
  }
}

// `out` is reset first, so nothing of an earlier snapshot remains. On failure it may hold the rows
// read up to then, so use it only when the result is true.
bool SnapshotSpool::loadDevices(DeviceSnapshot& out, bool& exists, std::string& why) const {
  out = DeviceSnapshot();
  auto zones = std::make_shared<Ovixfm::NEZoneTable>();
  const bool ok = readWhole(
      m_devices, kDevicesKind, out.readAt,
      [&](sqlite3* db) {
        Stmt dev = prepare(db, "select SourceIP, DevID, DevType, FDN from device");
        int rc;
        while ((rc = sqlite3_step(dev.get())) == SQLITE_ROW) {
          DeviceEntry e;
          e.devId = static_cast<unsigned int>(sqlite3_column_int64(dev.get(), 1));
          e.devType = static_cast<unsigned int>(sqlite3_column_int64(dev.get(), 2));
          e.neFdn = columnText(dev.get(), 3);
          out.bySource.emplace(columnText(dev.get(), 0), std::move(e));
        }
        // The loop ends on an error as well as on the last row. Without this check a read that
        // broke off would pass for a complete, shorter device list.
        check(db, rc);
        Stmt zone = prepare(db, "select NEFDN, ZoneMinutes, DstMinutes from zone");
        while ((rc = sqlite3_step(zone.get())) == SQLITE_ROW) {
          zones->emplace(columnText(zone.get(), 0), Ovixfm::NEZone{static_cast<long>(sqlite3_column_int64(zone.get(), 1)),
                                                                   static_cast<long>(sqlite3_column_int64(zone.get(), 2))});
        }
        check(db, rc);
      },
      exists, why);
  // Set on failure too, so `zones` is not null for a caller that goes on with the emptied
  // snapshot.
  out.zones = std::move(zones);
  return ok;
}

namespace {

// Every member of AlmStaticConStrc, in column order: a loaded map is the map that was saved.
constexpr const char* kAlarmColumns =
    "GroupID, AlarmID, Reserved1, Reserved2, Reserved3, AlarmLevel, DefineField, PosFieldNum, ClearStrategy, "
    "Reserved4, AlarmName, Reserved5, ExpFormat, Reserved6, Reserved7, Reserved8, Reserved9, Reserved10, "
    "Reserved11, Reserved12";

}  // namespace

bool SnapshotSpool::saveAlarmConfig(const AlarmConfigMap& config, std::int64_t readAt, std::string& why) {
  return writeWhole(
      m_alarmConfig, kAlarmConfigKind, readAt,
      [&](sqlite3* db) {
        // The columns have no declared type, so SQLite stores each value as it was bound: numbers
        // as integers, texts as blobs. The primary key refuses a second row for the same group and
        // alarm id.
        exec(db, (std::string("create table alarm (") + kAlarmColumns + ", primary key (GroupID, AlarmID))").c_str());
        // Needs one '?' for each name in kAlarmColumns; SQLite refuses the statement if the counts
        // differ.
        Stmt ins = prepare(db, (std::string("insert into alarm (") + kAlarmColumns +
                                ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                   .c_str());
        sqlite3_stmt* st = ins.get();
        for (const auto& group : config) {
          for (const auto& [alarmId, a] : group.second) {
            // `at` gives each value the next parameter, so the order of the calls below is the
            // mapping to the columns. It must match kAlarmColumns and the reads in
            // loadAlarmConfig(); swapping two lines would save values under the wrong name without
            // an error.
            int at = 0;
            const auto number = [&](std::int64_t v) { sqlite3_bind_int64(st, ++at, v); };
            const auto text = [&](const std::string& v) { bindText(st, ++at, v); };
            // The map's keys, which a loader fills from the same row.
            number(group.first);
            number(alarmId);
            number(a.Reserved1);
            number(a.Reserved2);
            number(a.Reserved3);
            number(a.AlarmLevel);
            number(a.DefineField);
            number(a.PosFieldNum);
            number(a.ClearStrategy);
            number(a.Reserved4);
            text(a.AlarmName);
            text(a.Reserved5);
            text(a.ExpFormat);
            text(a.Reserved6);
            number(a.Reserved7);
            number(a.Reserved8);
            number(a.Reserved9);
            text(a.Reserved10);
            text(a.Reserved11);
            text(a.Reserved12);
            stepDone(db, st);
          }
        }
      },
      why);
}

// The counterpart of saveAlarmConfig(), with the same rule as loadDevices(): `out` is emptied
// first and may be partly filled when the result is false.
bool SnapshotSpool::loadAlarmConfig(AlarmConfigMap& out, std::int64_t& readAt, bool& exists, std::string& why) const {
  out.clear();
  return readWhole(
      m_alarmConfig, kAlarmConfigKind, readAt,
      [&](sqlite3* db) {
        Stmt sel = prepare(db, (std::string("select ") + kAlarmColumns + " from alarm").c_str());
        sqlite3_stmt* st = sel.get();
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
          int at = 0;
          // Each call moves on one column, starting at 0, while saving counts from 1. Keep one
          // call to a statement, as two in one expression could run in either order.
          const auto number = [&]() { return sqlite3_column_int64(st, at++); };
          const auto text = [&]() { return columnText(st, at++); };
          const auto group = static_cast<unsigned int>(number());
          const auto alarmId = static_cast<unsigned int>(number());
          // The first alarm of a group creates its inner map. The reference stays good for this
          // row, since nothing else is inserted before the next one.
          AlmStaticConStrc& a = out[group][alarmId];
          a.GroupID = group;
          a.AlarmID = alarmId;
          // The casts narrow SQLite's 64-bit integers back to the width of each member; values
          // written by saveAlarmConfig() from the same members fit.
          a.Reserved1 = static_cast<uint8_t>(number());
          a.Reserved2 = static_cast<uint8_t>(number());
          a.Reserved3 = static_cast<uint8_t>(number());
          a.AlarmLevel = static_cast<uint8_t>(number());
          a.DefineField = static_cast<uint8_t>(number());
          a.PosFieldNum = static_cast<uint8_t>(number());
          a.ClearStrategy = static_cast<uint8_t>(number());
          a.Reserved4 = static_cast<uint8_t>(number());
          a.AlarmName = text();
          a.Reserved5 = text();
          a.ExpFormat = text();
          a.Reserved6 = text();
          a.Reserved7 = static_cast<uint32_t>(number());
          a.Reserved8 = static_cast<uint32_t>(number());
          a.Reserved9 = static_cast<uint32_t>(number());
          a.Reserved10 = text();
          a.Reserved11 = text();
          a.Reserved12 = text();
        }
        // Turns an error that ended the loop into a failure, so a partly read table is not taken
        // for the whole configuration.
        check(db, rc);
      },
      exists, why);
}

}  // namespace fmrecv
