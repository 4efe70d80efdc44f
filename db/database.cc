#include "db/database.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "core/utf.h"

qor::db::CConnection2 g_connection;

namespace qor::db {

namespace {

HRESULT FromSqlite(int code) { return static_cast<HRESULT>(0x80000000u | unsigned(code)); }

const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// Statements are kept prepared across requests, so they must survive a schema change
// made meanwhile (the v2 form prepares itself again); a failed step still reports
// the generic codes the legacy form gives.
int Step(sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  switch (rc) {
    case SQLITE_ROW:
    case SQLITE_DONE:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_MISUSE:
      return rc;
    default:
      return SQLITE_ERROR;
  }
}

bool SameText(const char16_t* a, const char16_t* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

struct CConnection::IdleStatement {
  std::u16string text;
  sqlite3_stmt* statement;
};

namespace {
// Enough for every statement text the service uses.
constexpr size_t kIdleStatements = 8;
}  // namespace

CConnection::~CConnection() {
  Close();
  delete idle;
}

void UseEachConnectionFromOneThreadAtATime() {
  sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
  // Nothing reads SQLite's memory statistics, and keeping them takes a mutex per
  // allocation.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

HRESULT CConnection::Open(const char16_t* path) {
  // Opening over a live handle would lose it.
  Close();
  if (handle != nullptr) return E_FAIL;
  // A symlink in the file's place is refused, so that the notes never land in a
  // file that someone else chose.
  if (sqlite3_open_v2(WideToUtf8String(path).c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK)
    return E_FAIL;
  // A new file is UTF-16le, as the UTF-16 open would make it; an existing file
  // keeps its own encoding. Sets a flag only: the file is not read yet.
  sqlite3_exec(handle, "PRAGMA encoding = 'UTF-16le'", nullptr, nullptr, nullptr);
  return S_OK;
}

bool CConnection::LastFailureWasBusy() const {
  if (handle == nullptr) return false;
  int code = sqlite3_errcode(handle);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void CConnection::Close() {
  if (idle != nullptr) {
    for (IdleStatement& entry : *idle) sqlite3_finalize(entry.statement);
    idle->clear();
  }
  if (handle != nullptr && sqlite3_close(handle) == SQLITE_OK) handle = nullptr;
}

sqlite3_stmt* CConnection::TakeIdle(const char16_t* sql, std::u16string& text) {
  if (idle == nullptr) return nullptr;
  for (auto it = idle->begin(); it != idle->end(); ++it) {
    if (it->text != sql) continue;
    sqlite3_stmt* statement = it->statement;
    text = std::move(it->text);
    idle->erase(it);
    return statement;
  }
  return nullptr;
}

void CConnection::PutIdle(sqlite3_stmt* statement, std::u16string&& text) {
  // Nothing of the last run may stay behind: bound text points into memory of the
  // command's caller, which is gone.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  try {
    if (idle == nullptr) idle = new std::vector<IdleStatement>();
    if (idle->size() < kIdleStatements) {
      idle->push_back({std::move(text), statement});
      return;
    }
  } catch (const std::bad_alloc&) {
  }
  sqlite3_finalize(statement);
}

CCommand::~CCommand() { ReleaseStatement(); }

void CCommand::ReleaseStatement() {
  if (statement == nullptr) return;
  connection->PutIdle(statement, std::move(sqlText));
  statement = nullptr;
}

HRESULT CCommand::Prepare(const char16_t* sql) {
  ReleaseStatement();
  columnCount = 0;
  // This SQLite is built without argument checks: a null handle or text would crash.
  if (connection->handle == nullptr || sql == nullptr) return E_FAIL;
  statement = connection->TakeIdle(sql, sqlText);
  if (statement == nullptr) {
    if (sqlite3_prepare16_v2(connection->handle, sql, -1, &statement, nullptr) != SQLITE_OK) {
      statement = nullptr;
      return E_FAIL;
    }
    // An empty text prepares no statement, and there is nothing to keep.
    if (statement != nullptr) {
      try {
        sqlText = sql;
      } catch (const std::bad_alloc&) {
        sqlite3_finalize(statement);
        statement = nullptr;
        return E_FAIL;
      }
    }
  }
  columnCount = sqlite3_column_count(statement);
  return S_OK;
}

HRESULT CCommand::BindText(int index, const char16_t* text) {
  return BindText(index, text, text ? std::char_traits<char16_t>::length(text) : 0);
}

HRESULT CCommand::BindText(int index, const char16_t* text, size_t units) {
  if (statement == nullptr) return kInvalidState;
  if (text == nullptr) return E_INVALIDARG;
  // A byte count beyond int would wrap and bind a cut text.
  if (units > INT_MAX / 2) return FromSqlite(SQLITE_TOOBIG);
  int rc = sqlite3_bind_text16(statement, index, text, int(units * 2), SQLITE_STATIC);
  return rc == SQLITE_OK ? S_OK : FromSqlite(rc);
}

HRESULT CCommand::BindTextUtf8(int index, const char* text) {
  if (statement == nullptr) return kInvalidState;
  if (text == nullptr) return E_INVALIDARG;
  size_t bytes = strlen(text);
  if (bytes > INT_MAX) return FromSqlite(SQLITE_TOOBIG);
  int rc = sqlite3_bind_text(statement, index, text, int(bytes), SQLITE_STATIC);
  return rc == SQLITE_OK ? S_OK : FromSqlite(rc);
}

void CCommand::BindInt64(int index, int64_t value) {
  if (statement != nullptr) sqlite3_bind_int64(statement, index, value);
}

HRESULT CCommand::Execute() {
  if (statement == nullptr) return kInvalidState;
  CReader reader(*this);
  HRESULT hr = reader.Read();
  return hr == S_FALSE ? S_OK : hr;
}

HRESULT Execute(CConnection& connection, const char16_t* sql) {
  CCommand command(connection);
  HRESULT hr = command.Prepare(sql);
  return FAILED(hr) ? hr : command.Execute();
}

CReader::CReader(CCommand& command) : command(&command) { ++command.readerCount; }

CReader::CReader(CCommand& command, CountRowsTag) : CReader(command) {
  int32_t count;
  CountRows(count);
}

void CReader::Detach() {
  if (command == nullptr) return;
  if (--command->readerCount == 0 && command->statement != nullptr)
    sqlite3_reset(command->statement);
  command = nullptr;
}

HRESULT CReader::CountRows(int32_t& count) {
  if (command == nullptr) return kInvalidState;
  rowCount = 0;
  int rc = SQLITE_DONE;
  while (command->statement != nullptr) {
    rc = Step(command->statement);
    if (rc == SQLITE_ROW) {
      ++rowsRead;
      ++rowCount;
    } else {
      if (rc == SQLITE_DONE) ++rowsRead;
      break;
    }
  }
  count = rowCount;
  // After a failed step the reset repeats the error and rowsRead keeps its count.
  if (sqlite3_reset(command->statement) == SQLITE_OK) rowsRead = 0;
  return rc == SQLITE_DONE ? S_OK : FromSqlite(rc);
}

HRESULT CReader::Read() {
  if (command == nullptr || command->statement == nullptr) return kInvalidState;
  int rc = Step(command->statement);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) ++rowsRead;
  if (rc == SQLITE_ROW) return S_OK;
  if (rc == SQLITE_DONE) return S_FALSE;
  return FromSqlite(rc);
}

HRESULT CReader::GetString(int32_t column, CString& value, const CString& defaultValue) {
  if (command == nullptr) return E_FAIL;
  if (column < 0 || column >= command->columnCount) {
    value.Set(defaultValue.GetText());
    return kNotFound;
  }
  // Text first, then its size: asking the size first can measure a different form
  // of the value (a blob in a UTF-8 file) than the one the text call returns.
  const void* text = sqlite3_column_text16(command->statement, column);
  int bytes = sqlite3_column_bytes16(command->statement, column);
  if (text == nullptr) {
    text = u"";
    bytes = 0;
  }
  // Refilled in place, so a holder reused row after row keeps its block.
  value.SetData(text, uint32_t(bytes) & ~1u);
  return S_OK;
}

int32_t CReader::FindColumn(const char16_t* columnName) {
  if (columnName == nullptr) return -1;
  if (!namesRead) {
    namesRead = true;
    int count = sqlite3_column_count(command->statement);
    for (int i = 0; i < count && i < command->columnCount; ++i) {
      auto* name = static_cast<const char16_t*>(sqlite3_column_name16(command->statement, i));
      columnNames.emplace_back(name != nullptr ? name : u"");  // null only when memory ran out
    }
  }
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (SameText(columnNames[i].c_str(), columnName)) return static_cast<int32_t>(i);
  return -1;
}

HRESULT CReader::GetString(const char16_t* columnName, CString& value,
                           const CString& defaultValue) {
  if (command == nullptr) return E_FAIL;
  int32_t column = FindColumn(columnName);
  if (column < 0) {
    value.Set(defaultValue.GetText());
    return kNotFound;
  }
  return GetString(column, value, defaultValue);
}

HRESULT CReader::GetText(const char16_t* columnName, std::u16string_view& value) {
  value = std::u16string_view();
  if (command == nullptr) return E_FAIL;
  int32_t column = FindColumn(columnName);
  if (column < 0) return kNotFound;
  const void* text = sqlite3_column_text16(command->statement, column);
  int bytes = sqlite3_column_bytes16(command->statement, column);
  if (text != nullptr) value = {static_cast<const char16_t*>(text), size_t(bytes) / 2};
  return S_OK;
}

bool IsBusy(HRESULT result) {
  return result == FromSqlite(SQLITE_BUSY) || result == FromSqlite(SQLITE_LOCKED);
}

bool MetLock(const CConnection& connection, HRESULT result) {
  return IsBusy(result) || (FAILED(result) && connection.LastFailureWasBusy());
}

HRESULT CReader::GetInt64(const char16_t* columnName, int64_t& value) {
  if (command == nullptr) return E_FAIL;
  int32_t column = FindColumn(columnName);
  if (column < 0) {
    value = 0;
    return kNotFound;
  }
  value = sqlite3_column_int64(command->statement, column);
  return S_OK;
}

}  // namespace qor::db
