// CServiceLog: the service's one plain-text log file. Lines are UTF-16LE without a
// byte-order mark: "MM/DD/YY HH:MM:SS - message\r\n". Each message also goes to
// standard error as a UTF-8 line without the time (under systemd, to the journal),
// whether or not the file is open. Any thread may log; the lock keeps each line
// whole. Reached through g_log while the service runs.
#pragma once

#include <string>

#include "core/sync_object.h"
#include "platform/win_types.h"

class CServiceLog {
 public:
  CServiceLog();
  CServiceLog(const CServiceLog&) = delete;
  CServiceLog& operator=(const CServiceLog&) = delete;
  // Closes the file and destroys the lock.
  ~CServiceLog();

  // Creates or truncates the file; on failure only standard error gets the lines.
  void Open(const char16_t* path);
  // A message that formats to nothing is dropped.
  void Log(const char16_t* format, ...);
  void WriteLine(const std::u16string& text);
  void Close();

  bool IsOpen() const { return file != nullptr && file != INVALID_HANDLE_VALUE; }

 private:
  HANDLE file = nullptr;
  qor::CSyncObject* lock = nullptr;
};

extern CServiceLog* g_log;
