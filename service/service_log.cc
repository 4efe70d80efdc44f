#include "service/service_log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "core/format.h"
#include "core/utf.h"
#include "platform/clock.h"
#include "platform/file.h"

CServiceLog* g_log = nullptr;

CServiceLog::CServiceLog() : lock(new qor::CCriticalSection()) {}

CServiceLog::~CServiceLog() { Close(); }

void CServiceLog::Open(const char16_t* path) {
  // Others may read the file while the service runs. Linux has no way to refuse
  // them writing or removing it, so that part of the sharing rule is not enforced.
  file = CreateFileW(path, FILE_WRITE_DATA, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CServiceLog::Log(const char16_t* format, ...) {
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  int n = qor::FormatLengthV(format, args);
  va_end(args);
  if (n >= 1) {
    auto text = std::make_unique<char16_t[]>(static_cast<size_t>(n) + 3);
    qor::FormatV(text.get(), static_cast<size_t>(n) + 2, format, copy);
    if (lock != nullptr) WriteLine(text.get());
  }
  va_end(copy);
}

void CServiceLog::WriteLine(const std::u16string& text) {
  qor::CSingleLock holder(lock);
  holder.Lock(INFINITE);
  // For the journal, which stamps each line itself and reads UTF-8; whole lines in
  // one write, so that nothing else interleaves them.
  std::string line = qor::WideToUtf8String(text.c_str()) + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  if (!IsOpen()) return;
  char16_t prefix[256];
  size_t prefixLength = FormatLocalTime(prefix, 256, u"%c - ", CurrentCalendarTime());
  // Each write's result is ignored: a failed line is cut short, the next one is tried.
  DWORD written;
  WriteFile(file, prefix, static_cast<DWORD>(prefixLength * 2), &written, nullptr);
  WriteFile(file, text.data(), static_cast<DWORD>(text.size() * 2), &written, nullptr);
  WriteFile(file, u"\r\n", 4, &written, nullptr);
  holder.Unlock();
}

void CServiceLog::Close() {
  if (IsOpen()) CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  delete lock;
  lock = nullptr;
}
