/*
 * Runs the schema statements and the two note queries against real files and checks what SQLite
 * has stored. CreateSchema reports no result, so the tests read sqlite_master afterwards to learn
 * which statements took effect. Notes go in through InsertNote and come back through ListNotes as
 * short strings, which makes ids, order and NULLs easy to compare.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"

namespace qor::db {
namespace {

using test::Exec;
using test::Query;
using test::TempDir;
using test::U8;

using Rows = std::vector<std::string>;

// What SQLite keeps of the schema statements: the text without "IF NOT EXISTS" and
// the closing semicolon.
const Rows kStoredSchema = {
    "CREATE TABLE machines (`id` INTEGER PRIMARY KEY, `machineId` VARCHAR(128) NOT NULL, "
    "`name` TEXT, `customName` TEXT, `lastSeen` INTEGER)",
    "CREATE UNIQUE INDEX machinesUnique ON machines (`machineId`)",
    "CREATE TABLE notes (`id` INTEGER PRIMARY KEY, `machineId` INTEGER, `contactId` "
    "VARCHAR(128), `netClass` VARCHAR(128), `note` TEXT, `timestamp` INTEGER, `signature` TEXT)",
    "CREATE INDEX notesUnique ON notes (`contactId`, `netClass`)",
};

// The rowid order of sqlite_master is the order of creation here, so comparing the list also
// checks the sequence of the statements.
const char16_t kStoredSchemaQuery[] = u"SELECT sql FROM sqlite_master ORDER BY rowid";

// Stores a note with the binds the notes endpoint uses; a null note stays NULL.
void InsertNote(CConnection& db, const char16_t* contactId, const char16_t* netClass,
                const char* note, int64_t timestamp) {
  CCommand command(db);
  ASSERT_EQ(command.Prepare(kInsertNote), S_OK);
  command.BindInt64(1, 0);
  ASSERT_EQ(command.BindText(2, contactId), S_OK);
  ASSERT_EQ(command.BindText(3, netClass), S_OK);
  // The result is left unchecked because a null note is refused with an error. The parameter then
  // stays unbound, and that is how the row gets its NULL.
  command.BindTextUtf8(4, note);
  command.BindInt64(5, timestamp);
  ASSERT_EQ(command.BindTextUtf8(6, "sig"), S_OK);
  ASSERT_EQ(command.Execute(), S_OK);
}

// "id|note|timestamp" of each listed note, in the list order.
Rows ListNotes(CConnection& db, const char16_t* contactId, const char16_t* netClass) {
  CCommand command(db);
  EXPECT_EQ(command.Prepare(kListNotesBefore), S_OK);
  command.BindText(1, contactId);
  command.BindText(2, netClass);
  // The query lists notes before a given time; the largest integer as the limit lets all
  // timestamps used here through.
  command.BindInt64(3, INT64_MAX);
  CReader reader(command, kCountRows);
  Rows rows;
  CString id, note;
  int64_t timestamp;
  while (reader.Read() == S_OK) {
    reader.GetString(u"id", id, CString());
    reader.GetString(u"note", note, CString());
    reader.GetInt64(u"timestamp", timestamp);
    rows.push_back(U8(id) + "|" + U8(note) + "|" + std::to_string(timestamp));
  }
  // The reader counted the rows before the loop read them, so both ways of stepping through the
  // query must agree.
  EXPECT_EQ(int32_t(rows.size()), reader.GetRowCount());
  return rows;
}

TEST(SchemaTest, NewFileGetsUtf16AndTheSchemaAsWritten) {
  TempDir dir;
  // The connection is a global shared by the whole test program, so it must not be left open by
  // another test. It is closed again below, before the folder is deleted.
  ASSERT_FALSE(g_connection.IsOpen());
  ASSERT_EQ(g_connection.Open(dir.WidePath("vovEdavidu.db").c_str()), S_OK);
  CreateSchema(g_connection);
  EXPECT_EQ(Query(g_connection, u"PRAGMA encoding"), Rows{"UTF-16le"});
  EXPECT_EQ(Query(g_connection, kStoredSchemaQuery), kStoredSchema);
  g_connection.Close();
  EXPECT_FALSE(g_connection.IsOpen());
}

TEST(SchemaTest, RunningItAgainOnAnExistingFileChangesNothing) {
  TempDir dir;
  std::u16string path = dir.WidePath("vovEdavidu.db");
  const char16_t kAllNotes[] =
      u"SELECT quote(id) || quote(machineId) || quote(contactId) || "
      u"quote(netClass) || quote(note) || quote(timestamp) || "
      u"quote(signature) FROM notes";
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    CConnection db;
    ASSERT_EQ(db.Open(path.c_str()), S_OK);
    CreateSchema(db);
    EXPECT_EQ(Query(db, kStoredSchemaQuery), kStoredSchema);
    // The note goes in on the first start only, so later starts show that an existing table keeps
    // its data. In the expected text "10" is id 1 followed by machineId 0.
    if (start == 0) InsertNote(db, u"c", u"n", "hello", 1700000000);
    EXPECT_EQ(Query(db, kAllNotes), Rows{"10'c''n''hello'1700000000'sig'"});
  }
}

TEST(SchemaTest, FailingStatementDoesNotStopTheOthers) {
  TempDir dir;
  CConnection db;
  ASSERT_EQ(db.Open(dir.WidePath("test.db").c_str()), S_OK);
  // Tables and indexes share one namespace in SQLite. This table takes the name of the first
  // index, so that statement fails even with IF NOT EXISTS, while the notes table and its index
  // must still follow.
  Exec(db, u"CREATE TABLE machinesUnique (x)");
  CreateSchema(db);
  EXPECT_EQ(Query(db, u"SELECT name FROM sqlite_master ORDER BY rowid"),
            (Rows{"machinesUnique", "machines", "notes", "notesUnique"}));

  CConnection closed;
  // On a connection that was never opened no statement can run; the call must return without
  // opening anything.
  CreateSchema(closed);
  EXPECT_FALSE(closed.IsOpen());
}

// A second instance, or a backup, holding the file's lock while the schema is made:
// the statements wait for it and are made once it is gone.
TEST(SchemaTest, StatementsWaitForAnotherConnectionsLock) {
  TempDir dir;
  std::u16string path = dir.WidePath("test.db");
  CConnection other, db;
  ASSERT_EQ(other.Open(path.c_str()), S_OK);
  // The exclusive transaction keeps other connections from reading or writing the file until the
  // COMMIT in the thread, 200 ms later. Open must succeed even so.
  Exec(other, u"BEGIN EXCLUSIVE");
  Exec(other, u"CREATE TABLE elsewhere (x)");
  ASSERT_EQ(db.Open(path.c_str()), S_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Exec(other, u"COMMIT");
  });
  CreateSchema(db);
  // The thread uses the other connection by reference, so it has to end before that connection is
  // destroyed.
  release.join();
  EXPECT_EQ(Query(db, u"SELECT name FROM sqlite_master ORDER BY rowid"),
            (Rows{"elsewhere", "machines", "machinesUnique", "notes", "notesUnique"}));
}

TEST(SchemaTest, ListMatchesTheContactExactlyNewestFirst) {
  TempDir dir;
  CConnection db;
  ASSERT_EQ(db.Open(dir.WidePath("test.db").c_str()), S_OK);
  CreateSchema(db);
  InsertNote(db, u"A", u"x", "first", 100);
  InsertNote(db, u"a", u"x", "lower case contact", 200);
  InsertNote(db, u"A", u"y", "other class", 300);
  InsertNote(db, u"A", u"x", nullptr, 400);
  // The ids follow the order of the inserts, so the null note is 4 and comes first with the latest
  // timestamp. Its text is empty between the bars, and notes 2 and 3 differ in contact or class.
  EXPECT_EQ(ListNotes(db, u"A", u"x"), (Rows{"4||400", "1|first|100"}));
  EXPECT_EQ(ListNotes(db, u"a", u"x"), Rows{"2|lower case contact|200"});
  EXPECT_EQ(ListNotes(db, u"A", u"X"), Rows{});
  EXPECT_EQ(ListNotes(db, u"", u""), Rows{});
}

}  // namespace
}  // namespace qor::db
