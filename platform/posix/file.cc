#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/kernel_object.h"
#include "platform/posix/retry.h"
#include "platform/posix/text.h"

namespace {

struct FileObject : KernelObject {
  explicit FileObject(int d) : fd(d) {}
  ~FileObject() override { ::close(fd); }
  int fd;
};

}  // namespace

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
  auto* object = dynamic_cast<FileObject*>(static_cast<KernelObject*>(file));
  if (written) *written = 0;
  if (file == nullptr || file == INVALID_HANDLE_VALUE || object == nullptr) {
    errno = EBADF;
    return FALSE;
  }
  const char* p = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < size) {
    ssize_t n = posix::RetryInterrupted([&] { return ::write(object->fd, p + done, size - done); });
    if (n < 0) break;
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return done == size ? TRUE : FALSE;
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
