/*
 * Puts the test process into namespaces of its own, runs the service binary as a child and talks
 * to it over loopback, a notify socket and files. Both ways of running the binary go through
 * Spawn, which sets up environment and output, and WaitPid, which reaps the child within a time
 * limit. A ServiceProcess owns the child's pid, the notify socket and the folder holding that
 * socket and the captured output; its destructor releases whatever is left. HttpExchange opens a
 * connection, reads until Complete accepts the reply and hands the bytes to RecordReply.
 * Namespaces must be entered before the service starts, since a child inherits them.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/utf.h"

extern char** environ;

namespace e2e {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

bool EnterPrivateNetwork(std::string* error) {
  if (unshare(CLONE_NEWNET) != 0) {
    // Read before the second unshare: inside a new user namespace without a mapping, both calls
    // would return the overflow id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *error = Errno("unshare");
      return false;
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this comes first. With uid 1000 the next line writes "0 1000 1": id 0 inside stands for 1000
    // outside, for one id.
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // A new network namespace starts with loopback down. The current flags are fetched first so that
  // IFF_UP is added to them instead of replacing them.
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  // The message is built before close, which could change errno.
  if (!ok) *error = Errno("bringing loopback up");
  if (s >= 0) close(s);
  return ok;
}

namespace {

bool MountEmptyOver(const std::string& folder, std::string* error) {
  std::filesystem::create_directories(folder);
  // The mode replaces tmpfs's default of 1777, which anyone may write to. On failure the comma
  // expression stores the message and then yields false.
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=755") != 0)
    return *error = Errno("mounting tmpfs"), false;
  return true;
}

}  // namespace

bool EnterPrivateMountOver(const std::string& folder, std::string* error) {
  if (unshare(CLONE_NEWNS) != 0) return *error = Errno("unshare"), false;
  // A new mount namespace copies the propagation type of its mounts. Where "/" is shared, the
  // tmpfs mounted next would also appear in the parent namespace, so the whole tree is made
  // private first.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return *error = Errno("making mounts private"), false;
  return MountEmptyOver(folder, error);
}

std::string CopyServiceBinaryOver(const std::string& folder, std::string* error,
                                  const std::string& from) {
  // Read first: the new mount may hide it.
  std::string bytes = ReadFile(from);
  if (!MountEmptyOver(folder, error)) return "";
  std::string copy = folder + "/qor-service";
  std::error_code failed;
  // ReadFile gives "" for a file it cannot open, so empty bytes are treated as a failed read.
  if (bytes.empty() || !WriteFile(copy, bytes)) return *error = "copying " + from, "";
  // A file created through a stream has no execute permission, and Spawn could not start it.
  std::filesystem::permissions(copy, std::filesystem::perms(0755), failed);
  if (failed) return *error = "copying the binary: " + failed.message(), "";
  return copy;
}

std::string MakeTempDir() {
  char pattern[] = "/tmp/qor-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, hence the writable array. A failure gives "".
  char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // The error_code overload reports failures without throwing, and a missing path is no error. A
  // symlink is removed itself; its target stays.
  std::filesystem::remove_all(path, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> LogMessages(const std::string& path) {
  std::string bytes = ReadFile(path);
  std::u16string units;
  // Joins byte pairs, low byte first: 41 00 becomes 0x0041. An odd last byte is left out.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                   static_cast<uint8_t>(bytes[i + 1]) << 8);
  std::string text = qor::WideToUtf8String(units.c_str());
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    // "MM/DD/YY HH:MM:SS - " is 20 characters.
    messages.push_back(line.size() >= 20 ? line.substr(20) : "<short line: " + line + ">");
  }
  // After a final "\r\n", start equals the text's size and nothing is added. Otherwise the
  // remainder gets a marked entry of its own, so a cut-off line shows up in a test's comparison.
  if (start != text.size()) messages.push_back("<unterminated: " + text.substr(start) + ">");
  return messages;
}

namespace {

pid_t Spawn(std::string binary, const std::vector<std::string>& args,
            const std::vector<std::string>& extraEnv, const std::string& outputPath) {
  std::vector<char*> argv;
  argv.push_back(binary.data());
  // argv holds pointers into these strings, so the copy is complete before the first pointer is
  // taken and lives until the spawn.
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Values from the test runner's own environment must not reach the service; these two
    // variables come from extraEnv or not at all.
    if (entry.rfind("STATE_DIRECTORY=", 0) == 0 || entry.rfind("NOTIFY_SOCKET=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // Pointers are taken only once env has stopped growing, because a reallocation would leave them
  // dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The actions run in order, so descriptor 1 is already the output file here. Sharing one file
  // offset keeps stdout and stderr from overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls every 10 ms. The result is the exit code, or -1 for a child ended by a signal, a failed
// waitpid or a time-out.
int WaitPid(pid_t pid, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so that no zombie stays behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

RunResult RunServiceCommand(const std::vector<std::string>& args, const std::string& binary,
                            std::chrono::seconds timeout, const std::vector<std::string>& env) {
  std::string dir = MakeTempDir();
  std::string output = dir + "/output";
  RunResult result;
  pid_t pid = Spawn(binary, args, env, output);
  // When the spawn failed, exitCode keeps its initial -1. Output goes to a file, so a talkative
  // child cannot block on a full pipe while it is waited for.
  if (pid > 0) result.exitCode = WaitPid(pid, timeout);
  result.output = ReadFile(output);
  RemoveTree(dir);
  return result;
}

RunResult RunShell(const std::string& command) {
  RunResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Reads to the end of the output before pclose, so the command is never held up by a full pipe.
  // There is no time limit here.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ServiceProcess::~ServiceProcess() {
  // Only a child that WaitForExit has not reaped still has a positive pid here.
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  if (notifySocket >= 0) close(notifySocket);
  if (!socketDir.empty()) RemoveTree(socketDir);
}

bool ServiceProcess::Start(const std::string& dataDir, unsigned descriptors) {
  socketDir = MakeTempDir();
  std::string path = socketDir + "/notify";
  outputPath = socketDir + "/output";
  notifySocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // The socket is bound before the service is spawned, so even its earliest message is queued
  // until WaitForNotify reads it.
  if (bind(notifySocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  std::vector<std::string> env = {"STATE_DIRECTORY=" + dataDir, "NOTIFY_SOCKET=" + path};
  // prlimit runs the service in its own process, so the pid is the service's.
  if (descriptors != 0)
    pid = Spawn("/usr/bin/prlimit", {"--nofile=" + std::to_string(descriptors), QOR_SERVICE_BINARY},
                env, outputPath);
  else
    pid = Spawn(QOR_SERVICE_BINARY, {}, env, outputPath);
  return pid > 0;
}

bool ServiceProcess::WaitForNotify(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {notifySocket, POLLIN, 0};
    // A time-out or an interrupted poll returns to the top, where the remaining time is worked out
    // anew and ends the loop at zero.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(notifySocket, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    // Every message read is kept, matching or not, but only the newest is searched. A second wait
    // for "READY=1" therefore needs a new message.
    notifications.emplace_back(buffer, static_cast<size_t>(n));
    if (notifications.back().find(text) != std::string::npos) return true;
  }
}

void ServiceProcess::Signal(int signal) {
  // Without the check, a pid of -1 would make kill signal every process the caller may signal.
  if (pid > 0) kill(pid, signal);
}

int ServiceProcess::WaitForExit(std::chrono::seconds timeout) {
  if (pid <= 0) return -1;
  int code = WaitPid(pid, timeout);
  // The child is reaped and its number may be reused, so Signal and the destructor must not act on
  // it any more.
  pid = -1;
  return code;
}

int OpenConnection(int port) {
  // Up to 100 attempts 20 ms apart give a service that is not listening yet about two seconds.
  // Each attempt takes a new socket, since one whose connect failed is not reliably reusable.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

namespace {

// True when `response` holds a whole reply.
bool Complete(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = response.substr(0, end);
  // Header names may come in any letter case. Lowering byte by byte keeps the offsets unchanged.
  for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends in "content-length" does not count.
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  // 17 is the length of "\r\ncontent-length:", and strtoul skips the blanks after it. With end at
  // 100 and a length of 20, the reply is whole at 100 + 4 + 20 = 124 bytes.
  size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return response.size() >= end + 4 + length;
}

std::string CurrentTestName() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test ? std::string(test->test_suite_name()) + "." + test->name() : "-";
}

// Appends one record to the file QOR_E2E_REPLIES names, if any. One write under a
// lock, so that tests running at once, in processes or threads, never interleave.
void AppendRecord(const std::string& record) {
  const char* path = getenv("QOR_E2E_REPLIES");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Each call opens the file itself, so the lock also holds between threads of one process.
  flock(fd, LOCK_EX);
  ssize_t written = write(fd, record.data(), record.size());
  flock(fd, LOCK_UN);
  close(fd);
  EXPECT_EQ(written, static_cast<ssize_t>(record.size())) << "recording to " << path;
}

}  // namespace

// "reply TEST REQUEST-LINE LENGTH", a line feed, the response's bytes and a line feed.
void RecordReply(const std::string& request, const std::string& response) {
  // The length written after the request line counts the response alone, without the closing line
  // feed, so a reader can step over a response that contains line feeds.
  std::string line = request.substr(0, request.find_first_of("\r\n"));
  AppendRecord("reply " + CurrentTestName() + " " + line + " " + std::to_string(response.size()) +
               "\n" + response + "\n");
}

void RecordTestStart() { AppendRecord("ran " + CurrentTestName() + "\n"); }

std::string HttpExchange(const std::string& request, int port) {
  int s = OpenConnection(port);
  if (s < 0) return "<no connection>";
  // MSG_NOSIGNAL turns a write to a connection the service has closed into an error instead of a
  // SIGPIPE that would end the test process.
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[65536];
  while (!Complete(response)) {
    pollfd fd = {s, POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole exchange. On a time-out or a closed
    // connection, whatever has arrived is recorded and returned, possibly nothing.
    if (poll(&fd, 1, 10000) <= 0) break;
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  RecordReply(request, response);
  return response;
}

}  // namespace e2e
