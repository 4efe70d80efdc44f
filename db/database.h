// qor::db: a thin object layer over the UTF-16 interface of SQLite. Nothing here
// throws; failures come back as HRESULT codes, SQLite's own codes with bit 31 set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer.h"
#include "platform/win_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qor::db {

// Owns one SQLite connection handle, released by Close or the destructor. No locks:
// one thread at a time, kept so by the order of start-up, network thread and stop.
class CConnection : public CBaseObject {
 public:
  constexpr CConnection() = default;
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;
  // Closes; a refused close (statements still prepared) leaves the handle to the OS.
  virtual ~CConnection();

  // Opens read-write, creating the file when missing; a new file is UTF-16le. An
  // open connection is closed first, and the open is refused (E_FAIL) when it
  // cannot be. A failed open may leave a handle that only Close releases.
  HRESULT Open(const char16_t* path);
  // Refused by SQLite while a command of this connection holds a statement; the
  // connection then stays open and usable.
  void Close();

  bool IsOpen() const { return handle != nullptr; }
  // Whether the last call that failed on this connection met a lock of another
  // connection: Prepare reports every failure as E_FAIL, and one that had to read
  // the schema of a locked file may be tried again as a busy step may.
  bool LastFailureWasBusy() const;

 private:
  friend class CCommand;
  friend class CDatabaseCopy;
  struct IdleStatement;

  // An idle statement prepared from exactly `sql`, taken out of the cache; null
  // when there is none.
  sqlite3_stmt* TakeIdle(const char16_t* sql, std::u16string& text);
  // Takes a statement that a command is done with: kept for the next Prepare of
  // the same text, or finalized when the cache is full.
  void PutIdle(sqlite3_stmt* statement, std::u16string&& text);

  sqlite3* handle = nullptr;
  // Statements whose commands have ended, still prepared: every request prepares
  // the same two statements, and parsing one costs more than running it over a few
  // rows. Owned; finalized by Close. A pointer, so the constructor stays constexpr.
  std::vector<IdleStatement>* idle = nullptr;
};

// Call once, before any connection opens, in a program that uses each connection
// from one thread at a time: SQLite then skips taking a mutex on every call and
// every allocation, which a list of many rows makes thousands of times.
void UseEachConnectionFromOneThreadAtATime();

// The class of the process-wide connection; it adds nothing.
class CConnection2 : public CConnection {};

class CReader;

// Owns one prepared statement; does not own its connection, which must outlive it.
// Lives on the stack of one piece of work, on one thread. Bound text is not copied:
// the caller keeps it alive and unchanged until the statement has run or been read.
// Readers attached to a command must be destroyed before it.
class CCommand : public CBaseObject {
 public:
  explicit CCommand(CConnection& connection) : connection(&connection) {}
  CCommand(const CCommand&) = delete;
  CCommand& operator=(const CCommand&) = delete;
  virtual ~CCommand();

  // Compiles the first statement of `sql` and ignores the rest. Every failure is
  // E_FAIL; an empty text succeeds with no statement.
  HRESULT Prepare(const char16_t* sql);
  // `index` is SQLite's 1-based parameter number. A null text is E_INVALIDARG and
  // leaves the parameter as it was (NULL when never bound).
  HRESULT BindText(int index, const char16_t* text);
  // The same for a text of `units` units, which need not be measured first.
  HRESULT BindText(int index, const char16_t* text, size_t units);
  HRESULT BindTextUtf8(int index, const char* text);
  void BindInt64(int index, int64_t value);
  // One step; meant for statements without result rows. The statement is reset
  // afterwards unless a reader is attached.
  HRESULT Execute();

  bool HasStatement() const { return statement != nullptr; }
  int32_t GetColumnCount() const { return columnCount; }
  int32_t GetReaderCount() const { return readerCount; }

 private:
  friend class CReader;

  // Hands the statement back to the connection's cache. Not named Release: that is
  // CBaseObject's, which frees the object's memory, and a same-named function here
  // would override it.
  void ReleaseStatement();

  CConnection* connection;
  sqlite3_stmt* statement = nullptr;
  std::u16string sqlText;   // what `statement` was prepared from
  int32_t columnCount = 0;  // 0 whenever there is no statement
  int32_t readerCount = 0;
};

// Prepares and runs one statement that returns no rows: Prepare's result when it
// fails, else Execute's.
HRESULT Execute(CConnection& connection, const char16_t* sql);

// Whether a failed step or Execute met a lock of another connection: the statement
// did nothing and may be tried again.
bool IsBusy(HRESULT result);
// The same for `result` of any call on `connection`, Prepare's E_FAIL included.
bool MetLock(const CConnection& connection, HRESULT result);
// A statement that met another connection's lock is tried again after these delays
// (CLockWait, below), for this long, before it counts as failed.
constexpr DWORD kLockRetryMs = 5;
constexpr DWORD kLockRetryMostMs = 640;
constexpr ULONGLONG kLockGiveUpMs = 5000;

// How work that meets another connection's lock waits for it: it tries again after
// DelayMs(), first kLockRetryMs, then twice as long each time up to kLockRetryMostMs,
// so that work redone at each try (a large insert) costs little while a lock stays;
// until it has met locks for `giveUpMs` with no success between. The work owns it and
// brings the time; one thread.
class CLockWait {
 public:
  explicit CLockWait(ULONGLONG giveUpMs = kLockGiveUpMs) : giveUpMs(giveUpMs) {}
  // The work met a lock at `nowMs`: true to try again, false to give up.
  bool TryAgain(ULONGLONG nowMs) {
    if (tries++ == 0) since = nowMs;
    return nowMs - since < giveUpMs;
  }
  DWORD DelayMs() const {
    DWORD delay = kLockRetryMs;
    for (unsigned i = 1; i < tries && delay < kLockRetryMostMs; ++i) delay *= 2;
    return delay < kLockRetryMostMs ? delay : kLockRetryMostMs;
  }
  // The work got through: the next lock starts the count again.
  void Reset() { tries = 0; }

 private:
  ULONGLONG giveUpMs;
  ULONGLONG since = 0;
  unsigned tries = 0;  // locks met since the last success
};

// Selects the reader constructor that counts the result rows first.
struct CountRowsTag {
  explicit CountRowsTag() = default;
};
inline constexpr CountRowsTag kCountRows{};

// A cursor over the rows of one command, which it does not own. While attached it
// keeps the command's statement from being reset; the last reader to detach resets
// it. Same thread as its command.
class CReader : public CBaseObject {
 public:
  explicit CReader(CCommand& command);
  // Runs the query once to count its rows (GetRowCount), then rewinds it, so that
  // the first Read returns the first row.
  CReader(CCommand& command, CountRowsTag);
  CReader(const CReader&) = delete;
  CReader& operator=(const CReader&) = delete;
  virtual ~CReader() { Detach(); }

  // The rows up to the end, or up to a failing step, whose error it returns: a count
  // cut short must not pass for the number of rows.
  HRESULT CountRows(int32_t& count);
  // S_OK: a row is current. S_FALSE: no more rows.
  HRESULT Read();

  // Column text of the current row; a NULL column is the empty text. A column that
  // is not in the result gives the default text and ERROR_NOT_FOUND.
  HRESULT GetString(int32_t column, CString& value, const CString& defaultValue);
  // Names match exactly, case included; the first matching column is read.
  HRESULT GetString(const char16_t* columnName, CString& value, const CString& defaultValue);
  // A NULL column reads as 0; an unknown name sets 0 and gives ERROR_NOT_FOUND.
  HRESULT GetInt64(const char16_t* columnName, int64_t& value);
  // The column's text where SQLite holds it, without a copy: valid until the next
  // Read or the reader's end. A NULL column, or one that is not in the result
  // (ERROR_NOT_FOUND), is the empty text.
  HRESULT GetText(const char16_t* columnName, std::u16string_view& value);

  // After this the reader answers every call with an error; the destructor detaches.
  void Detach();

  bool IsAttached() const { return command != nullptr; }
  // Step results "row" or "done" since the statement was last reset.
  int32_t GetRowsRead() const { return rowsRead; }
  int32_t GetRowCount() const { return rowCount; }

 private:
  // Index of the first result column named `columnName`, or -1.
  int32_t FindColumn(const char16_t* columnName);

  CCommand* command;
  int32_t rowsRead = 0;
  int32_t rowCount = 0;
  // The result's column names, read on the first lookup: every by-name read of
  // every row looks one up, and asking SQLite each time costs more than the read.
  std::vector<std::u16string> columnNames;
  bool namesRead = false;
};

}  // namespace qor::db

// The service's one connection: closed until start-up opens it, closed again by the
// stop, and once more (if still open) at process exit.
extern qor::db::CConnection2 g_connection;
