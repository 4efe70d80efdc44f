// The -backup copy on Windows: as private as the notes are, wherever it is written.
// Wine keeps no DACL to be read back, so the descriptor is read from the notes the
// layer takes as it makes the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/utf.h"
#include "db/backup.h"
#include "platform/fault_injection.h"
#include "service/installer.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Exec(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string text;
  sqlite3_open(path.u8string().c_str(), &db);
  sqlite3_exec(
      db, sql,
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
      },
      &text, nullptr);
  sqlite3_close(db);
  return text;
}

// The copy is made with the data folder's protected DACL, before the first page of
// the notes reaches it, and keeps it when it is renamed onto the path asked for.
TEST(BackupCopyTest, CopyIsMadeWithTheDataFoldersProtectedDacl) {
  ClearInjectedFaults();
  fs::path temp = qor::test::MakeTempDir("qor-backup-");
  fs::path source = temp / "vovEdavidu.db", target = temp / "copy.db";
  Exec(source, "CREATE TABLE notes (note TEXT); INSERT INTO notes VALUES ('kept')");

  std::string error;
  ASSERT_TRUE(qor::db::BackupDatabase(source.u16string().c_str(), target.u16string().c_str(),
                                      DataCopySecurity().c_str(), error))
      << error;
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].path.rfind(target.u16string() + u".partial-", 0), 0u)
      << qor::WideToUtf8String(given[0].path.c_str());
  EXPECT_EQ(given[0].sddl, DataCopySecurity());
  EXPECT_FALSE(fs::exists(given[0].path));
  EXPECT_EQ(Exec(target, "SELECT note FROM notes"), "kept");
  fs::remove_all(temp);
  ClearInjectedFaults();
}

}  // namespace
