#include "platform/file.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/posix/kernel_object.h"
#include "platform/posix/retry.h"
#include "platform/posix/text.h"

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD /*shareMode*/, void*,
                   DWORD disposition, DWORD, HANDLE) {
  if (path == nullptr || access != FILE_WRITE_DATA || disposition != CREATE_ALWAYS) {
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  // Linux has no share modes: other programs can always open the file, for reading
  // and for writing, and can remove it while the service writes. Readers, which is
  // what the log's share mode is for, work as intended.
  // Only a regular file in the path's own place is taken: a symlink there would
  // let the service truncate another file, and a FIFO or a device would block
  // the open or the writes. Truncated once that is known.
  int fd = posix::RetryInterrupted([&] {
    return ::open(posix::ToUtf8(path).c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  });
  if (fd < 0) return INVALID_HANDLE_VALUE;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  else if (::ftruncate(fd, 0) != 0)
    error = errno;
  if (error != 0) {
    ::close(fd);
    errno = error;
    return INVALID_HANDLE_VALUE;
  }
  return new FileObject(fd);
}

BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void*) {
  int fd = file == INVALID_HANDLE_VALUE ? -1 : FileDescriptorOf(file);
  if (written) *written = 0;
  if (fd < 0) {
    errno = EBADF;
    return FALSE;
  }
  const char* p = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < size) {
    ssize_t n = posix::RetryInterrupted([&] { return ::write(fd, p + done, size - done); });
    if (n < 0) break;
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return done == size ? TRUE : FALSE;
}

BOOL CreatePrivateFile(const char16_t* path, const char16_t*) {
  int fd = posix::RetryInterrupted([&] {
    return ::open(posix::ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  });
  if (fd < 0) return FALSE;
  // The umask may have taken the owner's bits too.
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  if (error == 0) return TRUE;
  ::unlink(posix::ToUtf8(path).c_str());
  errno = error;
  return FALSE;
}

HANDLE CreateTemporaryFile(const char16_t* folder) {
  std::string path = posix::ToUtf8(folder);
  int fd = posix::RetryInterrupted(
      [&] { return ::open(path.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600); });
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = path + ".qor-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return new FileObject(fd);
}

namespace {

// The closer of discarded files: one thread for the process, started at the first
// file, which never ends (the system closes what is left at exit).
class CFileCloser {
 public:
  static CFileCloser& Of() {
    static CFileCloser* closer = new CFileCloser;  // never destroyed: its thread runs on
    return *closer;
  }
  void Close(HANDLE file) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      files.push_back(file);
    }
    wake.notify_one();
  }

 private:
  CFileCloser() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return !files.empty(); });
      HANDLE file = files.front();
      files.pop_front();
      lock.unlock();
      CloseHandle(file);
      lock.lock();
    }
  }
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<HANDLE> files;
};

}  // namespace

void DiscardTemporaryFile(HANDLE file) {
  if (file != nullptr && file != INVALID_HANDLE_VALUE) CFileCloser::Of().Close(file);
}

int64_t ReadFileAt(HANDLE file, uint64_t offset, void* buffer, uint32_t size) {
  int fd = file == INVALID_HANDLE_VALUE ? -1 : FileDescriptorOf(file);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return posix::RetryInterrupted(
      [&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

bool GetFolderFreeSpace(const char16_t* folder, uint64_t* available) {
  struct statvfs st;
  if (::statvfs(posix::ToUtf8(folder).c_str(), &st) != 0) return false;
  *available = uint64_t{st.f_bavail} * st.f_frsize;
  return true;
}

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  if (from == nullptr || to == nullptr || !(flags & MOVEFILE_REPLACE_EXISTING)) {
    errno = EINVAL;
    return FALSE;
  }
  std::string target = posix::ToUtf8(to);
  if (::rename(posix::ToUtf8(from).c_str(), target.c_str()) != 0) return FALSE;
  if (!(flags & MOVEFILE_WRITE_THROUGH)) return TRUE;
  // The new name lives in the folder: it is on disk once the folder is.
  size_t slash = target.rfind('/');
  std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int fd = posix::RetryInterrupted(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return FALSE;
  int synced = ::fsync(fd);
  int error = errno;
  ::close(fd);
  errno = error;
  return synced == 0 ? TRUE : FALSE;
}

BOOL DeleteFileW(const char16_t* path) {
  return path != nullptr && ::unlink(posix::ToUtf8(path).c_str()) == 0 ? TRUE : FALSE;
}

PathKind GetPathKind(const char16_t* path) {
  struct stat st;
  if (::lstat(posix::ToUtf8(path).c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? PathKind::kNothing : PathKind::kUnreadable;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

bool GetFileIdentity(const char16_t* path, FileIdentity* identity) {
  struct stat st;
  if (::stat(posix::ToUtf8(path).c_str(), &st) != 0) return false;
  *identity = {uint64_t{st.st_dev}, uint64_t{st.st_ino}};
  return true;
}

bool GetPathSize(const char16_t* path, uint64_t* size) {
  struct stat st;
  if (::stat(posix::ToUtf8(path).c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return FALSE;
  }
  delete static_cast<KernelObject*>(handle);
  return TRUE;
}

// On Linux the system's last error of a thread is errno.
DWORD GetLastError() { return static_cast<DWORD>(errno); }
void SetLastError(DWORD code) { errno = static_cast<int>(code); }
