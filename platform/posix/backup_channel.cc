#include "platform/backup_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/kernel_object.h"
#include "platform/posix/retry.h"
#include "platform/posix/sockets.h"
#include "platform/posix/text.h"

namespace {

const char kSocketName[] = "backup.sock";
const char kCopyPrefix[] = "backup-";
const char kCopySuffix[] = ".partial";
// Requests the system holds for the service before it accepts them. Only root and the
// service's user can connect, so this bounds mistakes, not attacks.
constexpr int kBacklog = 8;
// The longest answer: "failed: " and a reason of SQLite's or ours.
constexpr size_t kMaxAnswer = 4096;
// How much of the caller's copy may wait for the disk at a time.
constexpr off_t kWriteBehind = 32 << 20;

// The network thread's alone, between Listen and Stop.
SOCKET g_listener = INVALID_SOCKET;
std::string g_folder;

bool SocketAddress(const std::string& folder, sockaddr_un* address) {
  std::string path = folder + kSocketName;
  if (path.size() >= sizeof address->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool EndsWith(const char* text, const char* suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// Copies that a service which ended mid-copy left behind.
void RemoveUnfinishedCopies(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    if (strncmp(entry->d_name, kCopyPrefix, strlen(kCopyPrefix)) == 0 &&
        EndsWith(entry->d_name, kCopySuffix))
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

std::u16string NewCopyPath() {
  uint64_t random = 0;
  while (::getrandom(&random, sizeof random, 0) < 0 && errno == EINTR) {
  }
  std::string name = g_folder + kCopyPrefix;
  for (int i = 0; i < 16; ++i, random >>= 4) name += "0123456789abcdef"[random & 15];
  return posix::FromUtf8(name + kCopySuffix);
}

// Root, or the service's own user (whoever else may reach the folder).
bool PeerMayAsk(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

// One message, with `fd` attached when it is not -1. Never blocks: a fresh connection
// has room for a line.
void SendAnswer(int socket, const std::string& text, int fd) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  posix::RetryInterrupted([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

}  // namespace

CBackupRequest::CBackupRequest(std::u16string path, intptr_t connection)
    : copyPath(std::move(path)), peer(connection) {}

CBackupRequest::~CBackupRequest() {
  if (!answered) Answer("the service ended before the copy was made");
  ::close(static_cast<int>(peer));
}

void CBackupRequest::Answer(const std::string& failure) {
  if (answered) return;
  answered = true;
  std::string path = posix::ToUtf8(copyPath);
  std::string reason = failure;
  int copy = -1;
  if (reason.empty()) {
    copy = posix::RetryInterrupted(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (copy < 0) reason = std::string("cannot hand the copy over: ") + strerror(errno);
  }
  ::unlink(path.c_str());
  // One line: the caller reads up to the first line feed.
  for (char& c : reason)
    if (c == '\n' || c == '\r') c = ' ';
  SendAnswer(static_cast<int>(peer), copy >= 0 ? "ok\n" : "failed: " + reason + "\n", copy);
  if (copy >= 0) ::close(copy);
}

BOOL ListenForBackupRequests(const std::u16string& folder, HWND window, UINT message) {
  StopListeningForBackupRequests();
  g_folder = posix::ToUtf8(folder);
  RemoveUnfinishedCopies(g_folder);
  sockaddr_un address;
  if (!SocketAddress(g_folder, &address)) return FALSE;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FALSE;
  // A socket file left by a run that ended without removing it.
  ::unlink(address.sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, kBacklog) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return FALSE;
  }
  g_listener = posix::AdoptSocket(fd, posix::Phase::Listening);
  if (WSAAsyncSelect(g_listener, window, message, FD_ACCEPT) != 0) {
    StopListeningForBackupRequests();
    return FALSE;
  }
  return TRUE;
}

CBackupRequest* AcceptBackupRequest() {
  while (g_listener != INVALID_SOCKET) {
    SOCKET connection = win::accept(g_listener, nullptr, nullptr);
    if (connection == INVALID_SOCKET) return nullptr;
    int fd = posix::ReleaseSocket(connection);
    if (fd < 0) continue;
    if (!PeerMayAsk(fd)) {
      ::close(fd);
      continue;
    }
    return new CBackupRequest(NewCopyPath(), fd);
  }
  return nullptr;
}

void StopListeningForBackupRequests() {
  if (g_listener == INVALID_SOCKET) return;
  sockaddr_un address;
  if (SocketAddress(g_folder, &address)) ::unlink(address.sun_path);
  win::closesocket(g_listener);
  g_listener = INVALID_SOCKET;
}

BackupAnswer RequestBackupFromService(const std::u16string& folder, const char16_t*, HANDLE* copy,
                                      std::string* reason) {
  sockaddr_un address;
  if (!SocketAddress(posix::ToUtf8(folder), &address)) return BackupAnswer::kNoService;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reason = std::string("cannot ask the service: ") + strerror(errno);
    return BackupAnswer::kFailed;
  }
  if (posix::RetryInterrupted([&] {
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      }) != 0) {
    int error = errno;
    ::close(fd);
    // No socket, or nobody behind it: a service that ended without removing it.
    if (error == ENOENT || error == ECONNREFUSED) return BackupAnswer::kNoService;
    *reason = std::string("cannot ask the service at ") + address.sun_path + ": " + strerror(error);
    return BackupAnswer::kFailed;
  }
  // The answer comes once the copy is made: the service answers or closes in every case.
  std::string answer;
  int received = -1;
  while (answer.find('\n') == std::string::npos && answer.size() < kMaxAnswer) {
    char buffer[512];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = posix::RetryInterrupted([&] { return ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC); });
    if (n <= 0) break;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
          header->cmsg_len == CMSG_LEN(sizeof(int))) {
        int passed;
        memcpy(&passed, CMSG_DATA(header), sizeof passed);
        if (received >= 0) ::close(received);
        received = passed;
      }
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  answer = answer.substr(0, answer.find('\n'));
  struct stat st;
  if (answer == "ok" && received >= 0 && ::fstat(received, &st) == 0 && S_ISREG(st.st_mode)) {
    *copy = new FileObject(received);
    return BackupAnswer::kCopy;
  }
  if (received >= 0) ::close(received);
  if (answer.rfind("failed: ", 0) == 0)
    *reason = answer.substr(8);
  else
    *reason = "the service ended the request without a copy";
  return BackupAnswer::kFailed;
}

BOOL CopyIntoFile(HANDLE from, const char16_t* path) {
  int in = from == INVALID_HANDLE_VALUE ? -1 : FileDescriptorOf(from);
  if (in < 0) {
    errno = EBADF;
    return FALSE;
  }
  std::string name = posix::ToUtf8(path);
  int out = posix::RetryInterrupted(
      [&] { return ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (out < 0) return FALSE;
  struct stat st;
  if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(out);
    errno = EINVAL;
    return FALSE;
  }
  // The kernel copies, without the bytes passing through here; a file system that
  // cannot gets a plain read and write. Each piece is sent to the disk as the next
  // is copied, and waited for before the one after: a copy of gigabytes left to one
  // sync at the end would hold every other writer's sync of that disk meanwhile, the
  // service's commits among them.
  off_t at = 0, pending = 0, sentStart = 0, sentLength = 0;
  bool ok = true, plain = false;
  for (;;) {
    ssize_t n;
    if (at - pending >= kWriteBehind) {
      if (sentLength > 0)
        ::sync_file_range(
            out, sentStart, sentLength,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      ::sync_file_range(out, pending, at - pending, SYNC_FILE_RANGE_WRITE);
      sentStart = pending;
      sentLength = at - pending;
      pending = at;
    }
    if (!plain) {
      off_t inAt = at;
      n = posix::RetryInterrupted(
          [&] { return ::copy_file_range(in, &inAt, out, nullptr, kWriteBehind, 0); });
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = posix::RetryInterrupted([&] { return ::pread(in, buffer, sizeof buffer, at); });
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = posix::RetryInterrupted([&] { return ::write(out, buffer + done, n - done); });
        if (w < 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    if (n < 0) ok = false;
    if (n <= 0) break;
    at += n;
  }
  if (ok && ::fsync(out) != 0) ok = false;
  int error = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    errno = error;
    return FALSE;
  }
  return TRUE;
}
