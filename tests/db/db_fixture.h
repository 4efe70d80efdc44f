// A temporary folder for database files, and small helpers over the wrapper.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/utf.h"
#include "db/database.h"
#include "tests/temp_dir.h"

namespace qor::db::test {

inline const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
inline const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Owns a fresh folder and deletes it with its contents when it goes out of scope. Declare it
// before any connection to a file inside, so that the connection closes first.
class TempDir {
 public:
  TempDir() : dir(qor::test::MakeTempDir("qor-db-")) {}
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).u8string(); }
  std::u16string WidePath(const char* name) const { return Utf8ToWideString(Path(name).c_str()); }

 private:
  std::filesystem::path dir;
};

inline std::string U8(const CString& text) { return WideToUtf8String(text.GetText()); }

// ASSERT_EQ returns from this helper only: a failure marks the test as failed, but the caller
// carries on.
inline void Exec(CConnection& db, const char16_t* sql) {
  CCommand command(db);
  ASSERT_EQ(command.Prepare(sql), S_OK) << WideToUtf8String(sql);
  ASSERT_EQ(command.Execute(), S_OK) << WideToUtf8String(sql);
}

// Column 0 of every row as UTF-8 ("" for NULL).
inline std::vector<std::string> Query(CConnection& db, const char16_t* sql) {
  std::vector<std::string> rows;
  CCommand command(db);
  EXPECT_EQ(command.Prepare(sql), S_OK) << WideToUtf8String(sql);
  CReader reader(command);
  CString value;
  // An error ends the loop just like the end of the rows, so a query that fails midway returns the
  // rows read so far.
  while (reader.Read() == S_OK) {
    reader.GetString(0, value, CString());
    rows.push_back(U8(value));
  }
  return rows;
}

}  // namespace qor::db::test
