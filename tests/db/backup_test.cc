#include "db/backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "db_fixture.h"

namespace qor::db {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A connection of SQLite's own, as another program would have it.
class CRaw {
 public:
  explicit CRaw(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    sqlite3_busy_timeout(db, 10000);
  }
  ~CRaw() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
  }
  // The first column of the first row as text.
  std::string One(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
      text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return text;
  }

  sqlite3* db = nullptr;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in the folder of `path`.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().u8string());
  std::sort(names.begin(), names.end());
  return names;
}

// The copy's descriptor on Windows (tests/windows checks that it is given): one that
// lets the tests read the copy back, whoever runs them.
constexpr char16_t kCopySecurity[] = u"D:P(A;;FA;;;WD)";

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRaw db(source);
    db.Exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, note TEXT)");
    db.Exec("INSERT INTO notes (note) VALUES ('first'), ('second')");
  }
  bool Backup(const std::string& target, std::string& error) {
    return BackupDatabase(Utf8ToWideString(source.c_str()).c_str(),
                          Utf8ToWideString(target.c_str()).c_str(), kCopySecurity, error);
  }

  TempDir dir;
  std::string source = dir.Path("live.db");
};

TEST_F(BackupTest, CopyReplacesAnExistingFileAndLeavesNothingBeside) {
  std::string target = dir.Path("copy.db");
  ASSERT_TRUE(std::ofstream(target) << "an older copy");
  std::string error;
  ASSERT_TRUE(Backup(target, error)) << error;
  CRaw copy(target);
  EXPECT_EQ(copy.One("SELECT group_concat(note) FROM notes"), "first,second");
  EXPECT_EQ(copy.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Names(fs::u8path(target).parent_path()),
            (std::vector<std::string>{"copy.db", "live.db"}));
}

// Each refusal names its reason, and changes nothing: no database is made, the live
// one keeps its notes, and no file is left behind.
TEST_F(BackupTest, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    std::function<std::string()> target;  // prepares and names the target
    const char* reason;
  };
  const Case cases[] = {
      {"the live database by its name", [&] { return source; }, "is the live database"},
      {"the live database by another name",
       [&] {
         std::string other = dir.Path("other-name.db");
         fs::create_hard_link(fs::u8path(source), fs::u8path(other));
         return other;
       },
       "is the live database"},
      {"a folder",
       [&] {
         fs::create_directory(fs::u8path(dir.Path("folder")));
         return dir.Path("folder");
       },
       "is a folder"},
      {"a missing folder", [&] { return dir.Path("missing") + "/copy.db"; }, "cannot write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = c.target();
    std::vector<std::string> before = Names(fs::u8path(dir.Path("")));
    std::string error;
    EXPECT_FALSE(Backup(target, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(Names(fs::u8path(dir.Path(""))), before);
    CRaw live(source);
    EXPECT_EQ(live.One("SELECT count(*) FROM notes"), "2");
  }

  TempDir empty;
  std::string error;
  EXPECT_FALSE(BackupDatabase(empty.WidePath("live.db").c_str(), empty.WidePath("copy.db").c_str(),
                              kCopySecurity, error));
  EXPECT_NE(error.find("no database at"), std::string::npos) << error;
  EXPECT_TRUE(Names(fs::u8path(empty.Path(""))).empty()) << "the database was made";

  // A file that is not a database fails in SQLite, and leaves no copy.
  ASSERT_TRUE(std::ofstream(empty.Path("live.db")) << std::string(4096, 'x'));
  EXPECT_FALSE(BackupDatabase(empty.WidePath("live.db").c_str(), empty.WidePath("copy.db").c_str(),
                              kCopySecurity, error));
  EXPECT_NE(error.find("not a database"), std::string::npos) << error;
  EXPECT_EQ(Names(fs::u8path(empty.Path(""))), std::vector<std::string>{"live.db"});
}

// The notes are private; so is their copy, from its first byte and whatever the
// umask of whoever takes it, and the file it replaces leaves no other mode behind.
TEST_F(BackupTest, CopyIsItsOwnersAloneWhateverTheUmask) {
  std::string target = dir.Path("copy.db");
  ASSERT_TRUE(std::ofstream(target) << "an older copy");
  fs::permissions(fs::u8path(target), fs::perms::all);
  for (mode_t mask : {0022, 0000, 0777}) {
    SCOPED_TRACE(mask);
    mode_t previous = umask(mask);
    std::string error;
    bool ok = Backup(target, error);
    umask(previous);
    ASSERT_TRUE(ok) << error;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(CRaw(target).One("SELECT count(*) FROM notes"), "2");
  }
}

// A link in the target's place is not written through, and a FIFO is never opened.
TEST_F(BackupTest, TargetThatIsNotARegularFileIsRefused) {
  std::string link = dir.Path("link.db"), other = dir.Path("other.db");
  ASSERT_TRUE(std::ofstream(other) << "kept");
  fs::create_symlink(fs::u8path(other), fs::u8path(link));
  std::string error;
  EXPECT_FALSE(Backup(link, error));
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(other), "kept");
  EXPECT_TRUE(fs::is_symlink(fs::u8path(link)));
}

// Another connection commits rows one by one all through the backup. Each commit
// restarts SQLite's copy; the backup must still end, with one state of the file:
// every row committed before it began, then an unbroken run of the later ones.
// The writer waits for the backup's lock, and its commits all succeed.
TEST_F(BackupTest, CopyIsConsistentWhileAnotherConnectionWrites) {
  {
    CRaw db(source);
    // About 1 MB, so that a pass takes several steps.
    db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO notes (note) SELECT printf('%.2000c', 'x') FROM n");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0}, failed{0};
  std::thread writer([&] {
    CRaw db(source);
    while (!stop) {
      if (sqlite3_exec(db.db, "INSERT INTO notes (note) VALUES ('during')", nullptr, nullptr,
                       nullptr) == SQLITE_OK)
        ++committed;
      else
        ++failed;
    }
  });
  while (committed < 5) std::this_thread::yield();
  int before = committed;
  std::string target = dir.Path("copy.db"), error;
  bool ok = Backup(target, error);
  int after = committed;
  stop = true;
  writer.join();
  ASSERT_TRUE(ok) << error;
  EXPECT_GT(after - before, 0) << "no writes during the backup";
  EXPECT_EQ(failed, 0);

  CRaw copy(target);
  EXPECT_EQ(copy.One("PRAGMA integrity_check"), "ok");
  int rows = std::stoi(copy.One("SELECT count(*) FROM notes"));
  EXPECT_GE(rows, 502 + before);
  EXPECT_LE(rows, 502 + after);
  EXPECT_EQ(copy.One("SELECT max(id) FROM notes"), std::to_string(rows)) << "rows missing";
}

// The service's copy: its own connection writes between the steps, and another
// program writes too, without waiting, for the database is free between two steps.
// The copy never starts again for the connection's writes, and holds the database as
// it was at its last step.
class DatabaseCopyTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    ASSERT_EQ(connection.Open(Utf8ToWideString(source.c_str()).c_str()), S_OK);
    test::Exec(connection, u"PRAGMA synchronous=OFF");  // the test needs no sync per write
    // About 4 MB: a thousand pages, many steps of the shortest budget.
    test::Exec(connection,
               u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
               u"INSERT INTO notes (note) SELECT printf('%.2000c', 'x') FROM n");
  }
  // Steps until the copy ends, or kMore after 10000 steps; `between` runs between
  // two steps.
  CDatabaseCopy::Progress CopyAll(CDatabaseCopy& copy, const std::function<void()>& between,
                                  int* steps) {
    CDatabaseCopy::Progress progress = CDatabaseCopy::Progress::kMore;
    for (*steps = 0; *steps < 10000; ++*steps) {
      progress = copy.Step(++clock, kBudgetMicroseconds);
      if (progress != CDatabaseCopy::Progress::kMore) break;
      between();
    }
    return progress;
  }

  static constexpr int kBudgetMicroseconds = 1;  // one call of SQLite's a step
  CConnection connection;
  uint64_t clock = 1000;
  std::string copyPath = dir.Path("copy.db");
};

TEST_F(DatabaseCopyTest, WritesOfItsConnectionGoIntoTheCopyAndOthersNeverWait) {
  int added = 0, others = 0, steps = 0;
  CDatabaseCopy copy(connection, Utf8ToWideString(copyPath.c_str()));
  CRaw other(source);
  sqlite3_busy_timeout(other.db, 0);  // a lock held between steps would fail it
  auto between = [&] {
    // Rows past the end of what is copied, and rewrites of what is copied already.
    test::Exec(connection, u"INSERT INTO notes (note) VALUES (printf('%.3000c', 'n'))");
    test::Exec(connection, u"UPDATE notes SET note = 'changed' WHERE id = 1");
    ++added;
    // Another connection's write starts the copy again: a few, early on.
    if (added % 4 == 0 && others < 3) {
      other.Exec("INSERT INTO notes (note) VALUES ('other')");
      ++others;
    }
  };
  ASSERT_EQ(CopyAll(copy, between, &steps), CDatabaseCopy::Progress::kDone) << copy.Error();
  // 16 pages a call, and two more each step: a copy that started again at its own
  // connection's writes would never end.
  EXPECT_LT(steps, 12 + 1100 / (16 - 2)) << "pages: " << CRaw(source).One("PRAGMA page_count");
  ASSERT_EQ(others, 3);

  CRaw result(copyPath);
  EXPECT_EQ(result.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(result.One("SELECT count(*) FROM notes"), std::to_string(2002 + added + others));
  EXPECT_EQ(result.One("SELECT note FROM notes WHERE id = 1"), "changed");
}

// A lock that another program holds makes a step wait, not fail, for up to the limit.
TEST_F(DatabaseCopyTest, LockOfAnotherProgramIsWaitedForUpToTheLimit) {
  CRaw other(source);
  other.Exec("BEGIN EXCLUSIVE");
  {
    CDatabaseCopy copy(connection, Utf8ToWideString(copyPath.c_str()));
    EXPECT_EQ(copy.Step(clock, kBudgetMicroseconds), CDatabaseCopy::Progress::kLocked);
    EXPECT_EQ(copy.Step(clock + CDatabaseCopy::kLockedLimitMs - 1, kBudgetMicroseconds),
              CDatabaseCopy::Progress::kLocked);
    other.Exec("COMMIT");
    int steps = 0;
    auto nothing = [] {};
    EXPECT_EQ(CopyAll(copy, nothing, &steps), CDatabaseCopy::Progress::kDone) << copy.Error();
    EXPECT_EQ(CRaw(copyPath).One("SELECT count(*) FROM notes"), "2002");
  }

  other.Exec("BEGIN EXCLUSIVE");
  CDatabaseCopy copy(connection, Utf8ToWideString(dir.Path("second.db").c_str()));
  EXPECT_EQ(copy.Step(clock, kBudgetMicroseconds), CDatabaseCopy::Progress::kLocked);
  EXPECT_EQ(copy.Step(clock + CDatabaseCopy::kLockedLimitMs, kBudgetMicroseconds),
            CDatabaseCopy::Progress::kFailed);
  EXPECT_NE(copy.Error().find("stayed locked"), std::string::npos) << copy.Error();
  other.Exec("COMMIT");
}

// A copy abandoned part-way lets its connection close; one that cannot make its file
// says why.
TEST_F(DatabaseCopyTest, AbandonedCopyFreesItsConnectionAndAMissingFolderFails) {
  {
    CDatabaseCopy copy(connection, Utf8ToWideString(copyPath.c_str()));
    EXPECT_EQ(copy.Step(clock, kBudgetMicroseconds), CDatabaseCopy::Progress::kMore);
  }
  CDatabaseCopy nowhere(connection, Utf8ToWideString(dir.Path("missing/copy.db").c_str()));
  EXPECT_EQ(nowhere.Step(clock, kBudgetMicroseconds), CDatabaseCopy::Progress::kFailed);
  EXPECT_NE(nowhere.Error().find("cannot make the copy"), std::string::npos) << nowhere.Error();
  connection.Close();
  EXPECT_FALSE(connection.IsOpen());
}

}  // namespace
}  // namespace qor::db
