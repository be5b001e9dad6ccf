// The field tables of record_fields.h against the tables the database holds (db/alarm_schema.sql,
// and on PostgreSQL db/alarm_upgrade.postgresql.sql over it): the writer names columns that
// exist, and leaves out only what the database fills itself. And the dead-letter form of a trap
// record, byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "alarm_writer.h"
#include "fm_apps/text.h"
#include "journal_fixture_values.h"
#include "record_fields.h"
#include "test_database.h"
#include "test_support.h"

namespace {

// Checks the column lists that the alarm writer derives from its field tables against a schema
// built fresh on each backend. The fixture asks the database's own catalogue which columns a table
// has and reduces each to one flag, whether an insert may leave it out. Matching then runs both
// ways: a written name must exist, and a column left unwritten must have its flag set. Two plain
// tests need no database and pin the order of the names and the serialized dead-letter text.
struct Column {
  bool filledByDatabase = false;  // a default, NULL allowed, or the rowid
};

class RecordTables : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  // The database is made on m_root, and the PostgreSQL upgrade script runs second because it
  // builds on the tables of the base schema.
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    m_db.reset(new fmtest::TestDatabase(GetParam(), m_root));
    m_db->execFile("db/alarm_schema.sql");
    if (GetParam() == fmtest::DbBackend::PostgreSQL) m_db->execFile("db/alarm_upgrade.postgresql.sql");
  }

  // The table's columns by lower-case name.
  std::map<std::string, Column> columns(const std::string& table) const {
    auto conn = m_db->connect();
    std::map<std::string, Column> out;
    if (GetParam() == fmtest::DbBackend::SQLite) {
      // The quotes around notnull are needed because SQLite reads the bare word as an operator.
      SACommand cmd(conn.get(), "select name, \"notnull\" as nn, dflt_value, pk from pragma_table_info('" + table + "')");
      cmd.Execute();
      while (cmd.FetchNext()) {
        std::string name = cmd.Field("name").asString();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // One of the three is enough. A NOT NULL column without default and outside the key gives
        // nn 1, an empty dflt_value and pk 0, so the flag stays false and the writer must name it.
        out[name].filledByDatabase = cmd.Field("nn").asLong() == 0 || !cmd.Field("dflt_value").asString().empty() ||
                                     cmd.Field("pk").asLong() != 0;
      }
    } else {
      // Names need no folding here, since PostgreSQL stores unquoted identifiers in lower case;
      // the table name has to be passed that way too. The current_schema() condition keeps a table
      // of the same name in another schema out of the result.
      SACommand cmd(conn.get(),
                    "select column_name, is_nullable, coalesce(column_default, '') as d, is_identity from "
                    "information_schema.columns where table_schema = current_schema() and table_name = ?");
      cmd.bind(1, table);
      cmd.Execute();
      while (cmd.FetchNext()) {
        out[cmd.Field("column_name").asString()].filledByDatabase = cmd.Field("is_nullable").asString() == "YES" ||
                                                                    !cmd.Field("d").asString().empty() ||
                                                                    cmd.Field("is_identity").asString() == "YES";
      }
    }
    return out;
  }

  // Crosses off each written column from the catalogue's map; what remains at the end is what the
  // writer leaves to the database.
  template <typename Record>
  void expectWritable(const std::string& table) {
    SCOPED_TRACE(table);
    std::map<std::string, Column> have = columns(table);
    // An unknown table yields no rows rather than an error, so without this check a misspelt name
    // would show up only as a list of missing columns.
    ASSERT_FALSE(have.empty());
    for (const std::string& written : fmrecv::writtenColumns<Record>()) {
      std::string name = written;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(have.count(name), 1u) << "the writer names " << written << ", which " << table << " lacks";
      // Erasing also catches a name listed twice: its second lookup counts 0 and fails.
      have.erase(name);
    }
    for (const auto& [name, column] : have) {
      EXPECT_TRUE(column.filledByDatabase) << table << "." << name << " is never written and has no default";
    }
  }

  // Declared before m_db, so it is destroyed after the database that was built on it.
  fmtest::InstallRoot m_root;
  std::unique_ptr<fmtest::TestDatabase> m_db;
};

TEST_P(RecordTables, TheWriterNamesEveryColumnTheDatabaseDoesNotFill) {
  expectWritable<fmrecv::StoredAlarm>("tbl_alarm");
  expectWritable<fmrecv::TrapRecord>("tbl_trap");
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordTables, fmtest::kAllBackends, fmtest::BackendName());

TEST(RecordFields, ColumnsInTheirTablesOrder) {
  EXPECT_EQ(fmrecv::writtenColumns<fmrecv::StoredAlarm>(),
            (std::vector<std::string>{"DevID", "DevType", "AlarmID", "AlarmName", "AlarmLevel", "Category",
                                      "AlarmType", "NEFDN", "FDN", "OccurUtc", "OccurNeTime", "OccurDst", "FieldText",
                                      "ExtendInfo", "SourceIP", "ReceiverID", "JournalSeq"}));
  EXPECT_EQ(fmrecv::writtenColumns<fmrecv::TrapRecord>(),
            (std::vector<std::string>{"ReceivedAt", "SourceIP", "SourcePort", "Listener", "Version", "PduType",
                                      "Principal", "TrapOID", "AgentAddress", "Uptime", "DevID", "DevType", "Reason",
                                      "Detail", "AlarmCount", "Varbinds", "ReceiverID", "JournalSeq"}));
}

// tbl_trap_deadletter.TrapHex keeps what it kept before the field table: every field in
// tbl_trap's order, the PDU kind and the reason by name.
TEST(RecordFields, TrapRecordDeadLetterForm) {
  const fmrecv::TrapRecord t = fixture::trapRecord(1);
  // Each field is its length in bytes, a colon, the value and a comma, so values may hold colons
  // themselves: "udp6:[::]:162" is 13 bytes long. An empty field, here the agent address, is still
  // written, as "0:,".
  std::string raw = "13:1767225600124,10:192.0.2.10,5:40000,13:udp6:[::]:162,1:3,6:inform,8:user nms,"
                    "21:1.3.6.1.4.1.99999.0.2,0:,5:12345,1:9,2:99,14:record_refused,";
  // The lengths of detail and varbinds are taken from the fixture, so its texts can change without
  // touching this test. The "1:1," between them is the alarm count, and the form ends with the
  // varbinds: ReceiverID and JournalSeq are not in it.
  raw += std::to_string(t.detail.size()) + ":" + t.detail + ",1:1,";
  raw += std::to_string(t.varbinds.size()) + ":" + t.varbinds + ",";
  EXPECT_EQ(fmrecv::deadLetterHex(t), fmapp::hexText(raw.data(), raw.size()));
}

}  // namespace
