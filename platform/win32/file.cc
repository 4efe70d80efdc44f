// Files through Windows' own calls: the temporary files of large replies, and private
// files for copies of the notes.

// sddl.h needs windows.h before it.
// clang-format off
#include "platform/file.h"
#include <sddl.h>
// clang-format on

#include <atomic>
#include <string>

#include "platform/fault_injection_state.h"

namespace {

std::atomic<uint32_t> g_spoolCounter{0};

}  // namespace

BOOL CreatePrivateFile(const char16_t* path, const char16_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::Wide(sddl), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return FALSE;
  // Made with its descriptor at once: set afterwards, it would leave a moment in which
  // the folder's inherited ACEs let others open the file and keep it open.
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
  HANDLE file = ::CreateFileW(win32::Wide(path), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  LocalFree(sd);
  if (file == INVALID_HANDLE_VALUE) {
    SetLastError(error);
    return FALSE;
  }
  CloseHandle(file);
  // Wine keeps no DACL to be read back.
  NoteSecurity(path, sddl);
  return TRUE;
}

HANDLE CreateTemporaryFile(const char16_t* folder) {
  // Windows has no unnamed files: a new name that no one else holds, opened without
  // sharing, and deleted by the system when the handle closes, even after a crash.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::u16string name = folder;
    name += u"~qor-spool-";
    for (uint64_t part : {uint64_t{GetCurrentProcessId()}, uint64_t{++g_spoolCounter},
                          uint64_t{GetTickCount64()}}) {
      name += std::u16string(1, u'-');
      for (; part; part /= 16) name += static_cast<char16_t>(u"0123456789abcdef"[part % 16]);
    }
    name += u".tmp";
    HANDLE file =
        ::CreateFileW(win32::Wide(name.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

void DiscardTemporaryFile(HANDLE file) {
  if (file != nullptr && file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

int64_t ReadFileAt(HANDLE file, uint64_t offset, void* buffer, uint32_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  if (!::ReadFile(file, buffer, size, &read, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return read;
}

bool GetFolderFreeSpace(const char16_t* folder, uint64_t* available) {
  ULARGE_INTEGER free{};
  if (!::GetDiskFreeSpaceExW(win32::Wide(folder), &free, nullptr, nullptr)) return false;
  *available = free.QuadPart;
  return true;
}

PathKind GetPathKind(const char16_t* path) {
  DWORD attributes = ::GetFileAttributesW(win32::Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::kNothing
                                                                          : PathKind::kUnreadable;
  }
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return PathKind::kOther;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::kFolder : PathKind::kFile;
}

bool GetFileIdentity(const char16_t* path, FileIdentity* identity) {
  // No access asked: the file may be open anywhere, with any sharing.
  HANDLE file =
      ::CreateFileW(win32::Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = ::GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (ok)
    *identity = {info.dwVolumeSerialNumber,
                 uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  return ok;
}

bool GetPathSize(const char16_t* path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(win32::Wide(path), GetFileExInfoStandard, &data)) return false;
  *size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  return true;
}
