/*
 * Checks the SQLite wrapper's connection, command and reader against real database files in a
 * temporary folder. A test prepares SQL on a command, binds values by position, then runs it with
 * Execute or steps through its rows with a reader. The three depend on each other: a command
 * holding a statement keeps its connection from closing, and readers on one command share that
 * statement's position. Scopes therefore matter, since leaving a block detaches readers and
 * releases statements before the next step. Output variables often start with a marker such as
 * "stale" or 99, which shows whether a call wrote to them.
 */
#include "db/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db_fixture.h"

namespace qor::db {
namespace {

using test::Exec;
using test::kInvalidState;
using test::kNotFound;
using test::Query;
using test::TempDir;
using test::U8;

class DatabaseTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a connection that
  // did not open.
  void SetUp() override { ASSERT_EQ(db.Open(dir.WidePath("test.db").c_str()), S_OK); }

  // A table t with x = 1, 2, 3.
  void FillNumbers() {
    Exec(db, u"CREATE TABLE t (x INTEGER)");
    Exec(db, u"INSERT INTO t VALUES (1), (2), (3)");
  }

  TempDir dir;  // declared first: the files go after the connection has closed
  CConnection db;
};

// --- connection

TEST(ConnectionTest, FailedOpenKeepsItsHandleUntilClose) {
  // IsOpen tells whether a handle is held, not whether the open succeeded: SQLite hands out a
  // handle even for a failed open, and it has to be closed like a good one.
  CConnection db;
  EXPECT_EQ(db.Open(u"/nonexistent-qor-folder/test.db"), E_FAIL);
  EXPECT_TRUE(db.IsOpen());
  CCommand command(db);
  EXPECT_EQ(command.Prepare(u"CREATE TABLE t (x)"), E_FAIL);
  db.Close();  // a leak here is reported by the sanitizer build
  EXPECT_FALSE(db.IsOpen());
}

// The notes must never land in a file that someone else chose.
TEST(ConnectionTest, SymlinkInTheFilesPlaceIsRefused) {
  TempDir dir;
  std::string target = dir.Path("elsewhere.db");
  // The order matters: the first pass creates the target and removes it at its end, so the second
  // pass finds the path empty. The two links have different names because the first link stays in
  // the folder.
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "to a database" : "dangling");
    std::string link = dir.Path(targetExists ? "link.db" : "dangling.db");
    if (targetExists) {
      // The block closes this connection before the link is opened, so the refusal cannot come
      // from another user of the file.
      CConnection real;
      ASSERT_EQ(real.Open(dir.WidePath("elsewhere.db").c_str()), S_OK);
      Exec(real, u"CREATE TABLE t (x)");
    }
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    ASSERT_FALSE(error) << error.message();
    CConnection db;
    EXPECT_EQ(db.Open(Utf8ToWideString(link.c_str()).c_str()), E_FAIL);
    CCommand command(db);
    EXPECT_EQ(command.Prepare(u"CREATE TABLE u (x)"), E_FAIL);
    // Opening through a dangling link could create the file it points to, so the refusal must also
    // leave the target path empty.
    if (!targetExists) {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    std::filesystem::remove(target);
  }
}

TEST_F(DatabaseTest, CloseIsRefusedWhileACommandHoldsAStatement) {
  {
    CCommand command(db);
    ASSERT_EQ(command.Prepare(u"SELECT 1"), S_OK);
    // Close returns nothing, so a refusal shows only in IsOpen, which stays true.
    db.Close();
    EXPECT_TRUE(db.IsOpen());
    CReader reader(command);
    EXPECT_EQ(reader.Read(), S_OK);  // the connection still works
  }
  // The block above has destroyed the reader and then the command, so no statement holds the
  // connection and the same call now succeeds.
  db.Close();
  EXPECT_FALSE(db.IsOpen());
  CCommand command(db);
  EXPECT_EQ(command.Prepare(u"SELECT 1"), E_FAIL);
  // Without a statement Execute reports an invalid state, which tells it apart from the E_FAIL of
  // the failed Prepare.
  EXPECT_EQ(command.Execute(), kInvalidState);
}

TEST_F(DatabaseTest, OpenClosesThePreviousConnectionOrIsRefused) {
  Exec(db, u"CREATE TABLE first (x)");
  {
    CCommand held(db);
    ASSERT_EQ(held.Prepare(u"SELECT 1"), S_OK);
    // Open has to close the current connection first, and the held statement prevents that. The
    // object must then stay on its old file, not end up with no connection.
    EXPECT_EQ(db.Open(dir.WidePath("second.db").c_str()), E_FAIL);
  }
  // The count "0" proves that the table is still there, and so that the first file is still the
  // one in use.
  EXPECT_EQ(Query(db, u"SELECT count(*) FROM first"), std::vector<std::string>{"0"});
  ASSERT_EQ(db.Open(dir.WidePath("second.db").c_str()), S_OK);
  CCommand command(db);
  // The table exists only in test.db, so a failing Prepare shows that the object has really moved
  // to second.db.
  EXPECT_EQ(command.Prepare(u"SELECT * FROM first"), E_FAIL);
}

// --- command

TEST_F(DatabaseTest, PrepareResults) {
  FillNumbers();
  struct Case {
    const char16_t* sql;
    HRESULT result;
    // Text without any SQL in it prepares with S_OK but yields no statement, so S_OK alone does
    // not mean that there is something to run.
    bool statement;
    // Counted from the compiled statement before any step: a SELECT has its result columns, an
    // INSERT has 0, and so does a command without a statement.
    int32_t columns;
  } cases[] = {
      {u"SELECT x, x * 2 FROM t", S_OK, true, 2},
      {u"INSERT INTO t VALUES (9)", S_OK, true, 0},
      {u"SELEKT 1", E_FAIL, false, 0},
      {u"SELECT * FROM missing", E_FAIL, false, 0},
      {nullptr, E_FAIL, false, 0},
      {u"", S_OK, false, 0},
      {u"  -- nothing but a comment", S_OK, false, 0},
      {u"SELECT 1, 2, 3; this tail is never compiled", S_OK, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql ? WideToUtf8String(c.sql) : "null");
    CCommand command(db);
    EXPECT_EQ(command.Prepare(c.sql), c.result);
    EXPECT_EQ(command.HasStatement(), c.statement);
    EXPECT_EQ(command.GetColumnCount(), c.columns);
  }
}

// Both tables are in one text, but just "a" reaches sqlite_master: what follows the first
// semicolon is dropped without an error, so callers must pass one statement at a time.
TEST_F(DatabaseTest, OnlyTheFirstStatementRuns) {
  Exec(db, u"CREATE TABLE a (x); CREATE TABLE b (x);");
  EXPECT_EQ(Query(db, u"SELECT name FROM sqlite_master"), std::vector<std::string>{"a"});
}

// A statement outlives its command, kept for the next Prepare of the same text: the
// next command must find nothing of the last run, neither its bound text (which
// pointed into memory that is gone) nor its position in the rows.
TEST_F(DatabaseTest, StatementPreparedAgainStartsFresh) {
  FillNumbers();
  const char16_t* sql = u"SELECT ?, x FROM t ORDER BY x";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CCommand command(db);
    ASSERT_EQ(command.Prepare(sql), S_OK);
    std::u16string bound = u"bound";
    // The second run leaves parameter 1 unbound on purpose. SQLite reads an unbound parameter as
    // NULL, so column 0 must come out empty; "bound" or "XXXXX" there would be a leftover of the
    // first run.
    if (run == 0) {
      ASSERT_EQ(command.BindText(1, bound.c_str()), S_OK);
    }
    CReader reader(command);
    ASSERT_EQ(reader.Read(), S_OK);
    CString first, number;
    reader.GetString(0, first, CString());
    reader.GetString(1, number, CString());
    EXPECT_EQ(U8(first), run == 0 ? "bound" : "");
    // The first run stops after one of three rows. A kept statement that was not reset would go on
    // with 2 here.
    EXPECT_EQ(U8(number), "1");
    bound.assign(bound.size(), u'X');  // the caller's text changes once the command ends
  }
  // A kept statement survives a schema change made by another connection.
  {
    // The statement kept from the runs above was compiled against the old table, so the next
    // Prepare and Read have to cope with a schema that changed under it.
    CConnection other;
    ASSERT_EQ(other.Open(dir.WidePath("test.db").c_str()), S_OK);
    Exec(other, u"ALTER TABLE t ADD COLUMN y");
  }
  {
    CCommand command(db);
    ASSERT_EQ(command.Prepare(sql), S_OK);
    CReader reader(command);
    EXPECT_EQ(reader.Read(), S_OK);
  }
  // Two commands of one text at once each get a statement of their own.
  CCommand a(db), b(db);
  // While a holds the kept statement, b must not be given the same one, or the reads of ra and rb
  // would move a single shared position.
  ASSERT_EQ(a.Prepare(sql), S_OK);
  ASSERT_EQ(b.Prepare(sql), S_OK);
  CReader ra(a), rb(b);
  EXPECT_EQ(ra.Read(), S_OK);
  EXPECT_EQ(rb.Read(), S_OK);
}

TEST_F(DatabaseTest, FailedPrepareLeavesEveryOperationRefused) {
  FillNumbers();
  CCommand command(db);
  ASSERT_EQ(command.Prepare(u"SELECT x, x FROM t"), S_OK);
  // The first Prepare succeeds so that there is a statement to lose: a failed Prepare must drop
  // it, not leave the old SELECT ready to run.
  ASSERT_EQ(command.Prepare(u"SELECT x FROM"), E_FAIL);
  EXPECT_FALSE(command.HasStatement());
  EXPECT_EQ(command.GetColumnCount(), 0);
  EXPECT_EQ(command.BindText(1, u"x"), kInvalidState);
  EXPECT_EQ(command.BindTextUtf8(1, "x"), kInvalidState);
  command.BindInt64(1, 7);
  EXPECT_EQ(command.Execute(), kInvalidState);

  // The counting constructor has no result to return, so over a command without a statement it
  // simply leaves both numbers at 0.
  CReader reader(command, kCountRows);
  EXPECT_EQ(reader.GetRowCount(), 0);
  EXPECT_EQ(reader.GetRowsRead(), 0);
  EXPECT_EQ(reader.Read(), kInvalidState);
  CString value(u"stale");
  // With no columns, index 0 is already out of range. The value is still overwritten with the
  // default, so a caller never sees stale text.
  EXPECT_EQ(reader.GetString(0, value, CString(u"default")), kNotFound);
  EXPECT_EQ(U8(value), "default");
}

TEST_F(DatabaseTest, BindResults) {
  Exec(db, u"CREATE TABLE t (a, b)");
  CCommand command(db);
  ASSERT_EQ(command.Prepare(u"INSERT INTO t VALUES (?, ?)"), S_OK);
  // Bit 31 together with SQLite's own result code: 0x19 is 25, SQLITE_RANGE. Parameters count from
  // 1 and this statement has two, so 0 and 3 both fall outside.
  const HRESULT kRange = static_cast<HRESULT>(0x80000019);
  EXPECT_EQ(command.BindText(0, u"x"), kRange);
  EXPECT_EQ(command.BindText(3, u"x"), kRange);
  EXPECT_EQ(command.BindTextUtf8(3, "x"), kRange);
  // A null text is refused and leaves the earlier binding, or NULL when none.
  ASSERT_EQ(command.BindText(1, u"kept"), S_OK);
  EXPECT_EQ(command.BindText(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(command.BindTextUtf8(2, nullptr), E_INVALIDARG);
  ASSERT_EQ(command.Execute(), S_OK);
  // Bindings survive the reset after a run.
  ASSERT_EQ(command.Execute(), S_OK);
  // Each run inserted a row with "kept" in a and NULL in b, for which IS NULL gives 1, hence
  // "kept/1" twice.
  EXPECT_EQ(Query(db, u"SELECT a || '/' || (b IS NULL) FROM t"),
            (std::vector<std::string>{"kept/1", "kept/1"}));
}

TEST_F(DatabaseTest, BoundTextKeepsEveryCharacter) {
  Exec(db, u"CREATE TABLE t (a, b)");
  CCommand command(db);
  ASSERT_EQ(command.Prepare(u"INSERT INTO t VALUES (?, ?)"), S_OK);
  // The characters differ in length between encodings: € is one UTF-16 unit but three UTF-8 bytes,
  // and the emoji is a surrogate pair but four bytes. A length counted in the wrong unit would cut
  // off the " end".
  ASSERT_EQ(command.BindText(1, u"é€😀 end"), S_OK);
  ASSERT_EQ(command.BindTextUtf8(2, "é€😀 end"), S_OK);
  ASSERT_EQ(command.Execute(), S_OK);
  // UNION ALL keeps equal rows, while a plain UNION would merge the two texts into one.
  EXPECT_EQ(Query(db, u"SELECT a FROM t UNION ALL SELECT b FROM t"),
            (std::vector<std::string>{"é€😀 end", "é€😀 end"}));
}

TEST_F(DatabaseTest, FailingStepGivesTheGenericError) {
  const HRESULT kStepError = static_cast<HRESULT>(0x80000001);
  Exec(db, u"CREATE TABLE t (x NOT NULL)");
  CCommand insert(db);
  ASSERT_EQ(insert.Prepare(u"INSERT INTO t VALUES (NULL)"), S_OK);
  // The broken NOT NULL rule comes out as the generic code 1 under bit 31, not as SQLite's
  // constraint code 19, so callers cannot tell from the result why a step failed.
  EXPECT_EQ(insert.Execute(), kStepError);

  CCommand select(db);
  // The positive counterpart of the smallest 64-bit integer does not fit, so abs() raises an
  // overflow error. That happens while stepping, which is why Prepare still succeeds.
  ASSERT_EQ(select.Prepare(u"SELECT abs(-9223372036854775808)"), S_OK);
  CReader reader(select);
  EXPECT_EQ(reader.Read(), kStepError);
  // A failing step is not counted as a read, unlike the step that finds the end of the rows.
  EXPECT_EQ(reader.GetRowsRead(), 0);
}

// --- reader

TEST_F(DatabaseTest, CountingReaderCountsThenReadsFromTheFirstRow) {
  FillNumbers();
  // The bound n is also the number of matching rows, so 0 covers the empty result and 3 the whole
  // table.
  for (int64_t n = 0; n <= 3; ++n) {
    SCOPED_TRACE(n);
    CCommand command(db);
    ASSERT_EQ(command.Prepare(u"SELECT x FROM t WHERE x <= ? ORDER BY x DESC"), S_OK);
    command.BindInt64(1, n);
    CReader reader(command, kCountRows);
    EXPECT_EQ(reader.GetRowCount(), n);
    // Counting steps through the whole result and then resets the statement. The reset clears the
    // number of rows read but keeps the bound n, so the reads below start again from the first
    // row.
    EXPECT_EQ(reader.GetRowsRead(), 0);
    int64_t x;
    for (int64_t expected = n; expected >= 1; --expected) {
      ASSERT_EQ(reader.Read(), S_OK);
      EXPECT_EQ(reader.GetInt64(u"x", x), S_OK);
      EXPECT_EQ(x, expected);
    }
    EXPECT_EQ(reader.Read(), S_FALSE);
    // The call that returned S_FALSE is counted too: for n = 3 there are three rows and one end,
    // which makes 4.
    EXPECT_EQ(reader.GetRowsRead(), n + 1);
    int32_t count = -1;
    EXPECT_EQ(reader.CountRows(count), S_OK);
    EXPECT_EQ(count, n);
  }
}

TEST_F(DatabaseTest, CountStopsAtAFailingStep) {
  FillNumbers();
  CCommand command(db);
  // Fails on the second row only: x - 9223372036854775807 - 3 is the smallest integer.
  ASSERT_EQ(command.Prepare(u"SELECT CASE WHEN x = 2 THEN abs(x - 9223372036854775807 - 3) "
                            u"ELSE x END FROM t"),
            S_OK);
  CReader reader(command, kCountRows);
  // The row x = 1 is counted, and the step for x = 2 fails: 2 - 9223372036854775807 - 3 is
  // -9223372036854775808, which abs() cannot negate. The constructor keeps the partial count and
  // reports no error.
  EXPECT_EQ(reader.GetRowCount(), 1);
  // The reset repeats the step's error, so the rows read are not cleared.
  EXPECT_EQ(reader.GetRowsRead(), 1);
  // Despite the reported error the reset did rewind the statement, so the first row is read again
  // before the second one fails.
  EXPECT_EQ(reader.Read(), S_OK);
  EXPECT_EQ(reader.Read(), static_cast<HRESULT>(0x80000001));

  // Counting again reports the failure with what it counted.
  int32_t count = -1;
  EXPECT_EQ(reader.CountRows(count), static_cast<HRESULT>(0x80000001));
  EXPECT_EQ(count, 1);
}

TEST_F(DatabaseTest, ColumnValuesByNameAndIndex) {
  Exec(db, kSchemaStatements[2]);
  Exec(db,
       u"INSERT INTO notes (machineId, contactId, note, timestamp, signature) "
       u"VALUES (0, 'c', NULL, NULL, 'sig')");
  CCommand command(db);
  ASSERT_EQ(command.Prepare(u"SELECT * FROM notes"), S_OK);
  CReader reader(command);
  ASSERT_EQ(reader.Read(), S_OK);

  const CString fallback(u"default");
  // NULL is a found value: it gives S_OK and empty text, not the default. Names must match
  // exactly, so neither "Note", the shorter "not" nor the longer "notes" finds the column "note".
  struct ByName {
    const char16_t* name;
    HRESULT result;
    const char* text;
  } names[] = {
      {u"note", S_OK, ""},  // NULL
      {u"machineId", S_OK, "0"},
      {u"signature", S_OK, "sig"},
      {u"name", kNotFound, "default"},
      {u"Note", kNotFound, "default"},
      {u"not", kNotFound, "default"},
      {u"notes", kNotFound, "default"},
      {nullptr, kNotFound, "default"},
  };
  for (const ByName& c : names) {
    SCOPED_TRACE(c.name ? WideToUtf8String(c.name) : "null");
    CString value(u"stale");
    EXPECT_EQ(reader.GetString(c.name, value, fallback), c.result);
    EXPECT_EQ(U8(value), c.text);
  }
  // Indexes count from 0. The table has seven columns, id to signature, so 2 is contactId and 7 is
  // the first index past the end.
  struct ByIndex {
    int32_t column;
    HRESULT result;
    const char* text;
  } indexes[] = {
      {0, S_OK, "1"}, {2, S_OK, "c"}, {7, kNotFound, "default"}, {-1, kNotFound, "default"}};
  for (const ByIndex& c : indexes) {
    SCOPED_TRACE(c.column);
    CString value(u"stale");
    EXPECT_EQ(reader.GetString(c.column, value, fallback), c.result);
    EXPECT_EQ(U8(value), c.text);
  }
  CString value(u"stale");
  EXPECT_EQ(reader.GetString(u"name", value, CString()), kNotFound);
  EXPECT_EQ(U8(value), "");

  int64_t number = 99;
  // GetInt64 takes no default. NULL and a missing column both write 0 over the 99, and the result
  // is what tells them apart.
  EXPECT_EQ(reader.GetInt64(u"timestamp", number), S_OK);  // NULL
  EXPECT_EQ(number, 0);
  EXPECT_EQ(reader.GetInt64(u"id", number), S_OK);
  EXPECT_EQ(number, 1);
  number = 99;
  EXPECT_EQ(reader.GetInt64(u"Timestamp", number), kNotFound);
  EXPECT_EQ(number, 0);
}

// The lookup by name settles on the lowest index with a matching name, so a later column with the
// same alias can be reached by its index alone.
TEST_F(DatabaseTest, FirstOfTwoEquallyNamedColumnsIsRead) {
  CCommand command(db);
  ASSERT_EQ(command.Prepare(u"SELECT 'one' AS a, 'two' AS a"), S_OK);
  CReader reader(command);
  ASSERT_EQ(reader.Read(), S_OK);
  CString value;
  EXPECT_EQ(reader.GetString(u"a", value, CString()), S_OK);
  EXPECT_EQ(U8(value), "one");
}

TEST_F(DatabaseTest, BlobsReadAsTextOfTheirWholeConvertedSize) {
  // A blob in a UTF-8 file is converted on reading; its stored size says nothing
  // about the UTF-16 size. The wrapper never makes UTF-8 files, so SQLite does.
  std::string utf8Path = dir.Path("utf8.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(utf8Path.c_str(), &raw), SQLITE_OK);
  std::string euros;
  // E2 82 AC is the UTF-8 form of €. A hundred of them are stored as 300 bytes but become 200
  // bytes of UTF-16, while the single byte 41 grows to two. The stored size would thus be too
  // large for one row and too small for the other.
  for (int i = 0; i < 100; ++i) euros += "E282AC";
  std::string sql = "CREATE TABLE t (b); INSERT INTO t VALUES (x'" + euros + "'), (x'41');";
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close(raw), SQLITE_OK);

  CConnection utf8;
  ASSERT_EQ(utf8.Open(Utf8ToWideString(utf8Path.c_str()).c_str()), S_OK);
  std::string hundredEuros;
  for (int i = 0; i < 100; ++i) hundredEuros += "€";
  EXPECT_EQ(Query(utf8, u"SELECT b FROM t"), (std::vector<std::string>{hundredEuros, "A"}));
  // The encoding of a SQLite database is fixed once it has content, so opening it through the
  // wrapper must leave UTF-8 in place.
  EXPECT_EQ(Query(utf8, u"PRAGMA encoding"), std::vector<std::string>{"UTF-8"}) << "kept as it was";

  // In a UTF-16 file the bytes are taken as they are; an odd last byte is dropped.
  Exec(db, u"CREATE TABLE t (b)");
  // In little-endian order 41 00 is "A" and 42 00 is "B". In the second blob the byte 42 has no
  // partner, which leaves "A".
  Exec(db, u"INSERT INTO t VALUES (x'41004200'), (x'410042')");
  EXPECT_EQ(Query(db, u"SELECT b FROM t"), (std::vector<std::string>{"AB", "A"}));
}

TEST_F(DatabaseTest, DetachedReaderRefusesEverything) {
  FillNumbers();
  CCommand command(db);
  ASSERT_EQ(command.Prepare(u"SELECT x FROM t"), S_OK);
  // The second reader makes a repeated Detach visible: the count must go from 2 to 1 and stay
  // there, not fall to 0.
  CReader other(command);
  CReader reader(command);
  ASSERT_EQ(reader.Read(), S_OK);
  reader.Detach();
  reader.Detach();
  EXPECT_FALSE(reader.IsAttached());
  EXPECT_EQ(command.GetReaderCount(), 1);

  int32_t count = 42;
  EXPECT_EQ(reader.CountRows(count), kInvalidState);
  // A detached reader leaves the count as it was, so callers must look at the result before they
  // use the number.
  EXPECT_EQ(count, 42);
  EXPECT_EQ(reader.Read(), kInvalidState);
  CString value(u"stale");
  // E_FAIL sets a detached reader apart from an attached one that lacks the column, which gives
  // kNotFound.
  EXPECT_EQ(reader.GetString(0, value, CString(u"default")), E_FAIL);
  EXPECT_EQ(reader.GetString(u"x", value, CString(u"default")), E_FAIL);
  int64_t number = 42;
  EXPECT_EQ(reader.GetInt64(u"x", number), E_FAIL);
}

TEST_F(DatabaseTest, StatementIsResetOnlyWhenTheLastReaderDetaches) {
  FillNumbers();
  CCommand command(db);
  ASSERT_EQ(command.Prepare(u"SELECT x FROM t ORDER BY x"), S_OK);
  int64_t x = 0;
  {
    CReader first(command);
    CReader second(command);
    EXPECT_EQ(command.GetReaderCount(), 2);
    ASSERT_EQ(first.Read(), S_OK);
    first.Detach();
    // Both readers step the same statement. The first took row 1 and its Detach did not rewind, so
    // the second reader's first Read yields row 2.
    ASSERT_EQ(second.Read(), S_OK);
    second.GetInt64(u"x", x);
    EXPECT_EQ(x, 2);
  }
  EXPECT_EQ(command.GetReaderCount(), 0);
  CReader third(command);
  // With the count back at 0 the statement was reset, so a new reader starts at row 1 again. The
  // first reader's destructor must not have counted its earlier Detach twice.
  ASSERT_EQ(third.Read(), S_OK);
  third.GetInt64(u"x", x);
  EXPECT_EQ(x, 1);
}

}  // namespace
}  // namespace qor::db
