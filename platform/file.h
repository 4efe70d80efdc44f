// The few file operations the service needs: its log, with its Windows flags, and the
// temporary files that hold large replies.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include "platform/win32/file.h"
#else

#include "platform/win_types.h"

constexpr DWORD FILE_WRITE_DATA = 0x2;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Opens `path` (UTF-16). Only what the log uses is supported: write access and
// CREATE_ALWAYS (create when missing, truncate when present). Refuses anything but
// a regular file, and never follows a symlink in the path's last part nor waits
// for a FIFO's reader. Returns INVALID_HANDLE_VALUE on failure with the reason in
// GetLastError.
HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD shareMode, void* security,
                   DWORD disposition, DWORD attributes, HANDLE templateFile);
BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
// Closes a file or thread handle.
BOOL CloseHandle(HANDLE handle);

// The calling thread's last system error, as the operating system reports it.
DWORD GetLastError();
void SetLastError(DWORD code);

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Only with MOVEFILE_REPLACE_EXISTING: renames `from` to `to`, replacing a file there
// at once, so that `to` names the old file or the new one and never neither. With
// MOVEFILE_WRITE_THROUGH it returns once the rename is on disk.
BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags);
BOOL DeleteFileW(const char16_t* path);

#endif  // _WIN32

// What a path names, itself: a link is not followed.
enum class PathKind {
  kNothing,     // no such file or folder
  kFile,        // a regular file
  kFolder,      // a folder
  kOther,       // a link, a device, a FIFO, ...
  kUnreadable,  // it cannot be told (GetLastError says why), e.g. for want of a right
};
PathKind GetPathKind(const char16_t* path);

// Two paths name one file, through links or other names, exactly when their identities
// are equal.
struct FileIdentity {
  uint64_t volume;
  uint64_t index;
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
};
// The identity of what `path` names, links followed; false when it cannot be read.
bool GetFileIdentity(const char16_t* path, FileIdentity* identity);

// The size of the file `path` names, links followed; false when it cannot be read.
bool GetPathSize(const char16_t* path, uint64_t* size);

// Makes the new, empty file `path`, private from its first byte: on Linux readable
// and writable by its owner alone (0600, whatever the umask); on Windows with the
// security descriptor `sddl` (Windows' text form), to which a protected DACL lets
// the folder add nothing. Anything already at `path`, a link too, fails it. False on
// failure, with the reason in GetLastError.
BOOL CreatePrivateFile(const char16_t* path, const char16_t* sddl);

// A new file in `folder` (which ends in a separator) for reading and writing, which
// no name reaches, or none once it is closed, and which vanishes with its handle;
// INVALID_HANDLE_VALUE on failure.
HANDLE CreateTemporaryFile(const char16_t* folder);
// Closes `file`, which CreateTemporaryFile made, so that it vanishes. Linux frees a
// large file's blocks in its last close, tens of milliseconds for hundreds of
// megabytes, so there a thread of its own closes it and the caller goes on at once;
// on Windows it is closed here.
void DiscardTemporaryFile(HANDLE file);
// Reads up to `size` bytes at `offset`; the bytes read, or -1.
int64_t ReadFileAt(HANDLE file, uint64_t offset, void* buffer, uint32_t size);
// The bytes the service may still write in the file system of `folder`.
bool GetFolderFreeSpace(const char16_t* folder, uint64_t* available);
