/*
 * Collects a reply body in a temporary file created by the first append; closing resets
 * everything, so a later append starts a new file.
 */
#include "http/reply_spool.h"

#include "platform/file.h"

bool CReplySpool::Append(const char16_t* folder, const void* data, uint32_t count) {
  if (file == INVALID_HANDLE_VALUE) file = CreateTemporaryFile(folder);
  DWORD written = 0;
  // A short write also fails, since Left() would otherwise count bytes the file lacks.
  if (file == INVALID_HANDLE_VALUE || !WriteFile(file, data, count, &written, nullptr) ||
      written != count) {
    Close();
    return false;
  }
  size += count;
  return true;
}

void CReplySpool::Close() {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Makes a second Close harmless, such as the destructor's after a failed Append.
  file = INVALID_HANDLE_VALUE;
  size = sent = 0;
}
