// Helpers for the end-to-end tests: namespaces, the service process, raw HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// Moves the calling process into a new network namespace with loopback up; a user
// namespace is added when the process is not root. Call before any thread starts.
bool EnterPrivateNetwork(std::string* error);
// Moves the calling process into a new mount namespace and mounts an empty tmpfs
// over `folder` (created when missing), visible only to this process and children.
bool EnterPrivateMountOver(const std::string& folder, std::string* error);
// In that namespace: an empty tmpfs over `folder`, holding a copy of the service
// binary `from`. Returns the copy's path, "" on failure.
std::string CopyServiceBinaryOver(const std::string& folder, std::string* error,
                                  const std::string& from = QOR_SERVICE_BINARY);

std::string MakeTempDir();
void RemoveTree(const std::string& path);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// The log's messages (after the date-time prefix), decoded from UTF-16LE.
std::vector<std::string> LogMessages(const std::string& path);

struct RunResult {
  int exitCode = -1;   // -1: killed or did not end in time
  std::string output;  // stdout and stderr together
};

// Runs the service binary `binary` with `args` and waits for it (up to `timeout`).
// `env` adds "NAME=value" entries to the environment, which has no STATE_DIRECTORY.
RunResult RunServiceCommand(const std::vector<std::string>& args,
                            const std::string& binary = QOR_SERVICE_BINARY,
                            std::chrono::seconds timeout = std::chrono::seconds(20),
                            const std::vector<std::string>& env = {});
// Runs a shell command line; its exit code and its output.
RunResult RunShell(const std::string& command);

// The service running in the foreground with its own data folder and notify socket.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the binary with STATE_DIRECTORY=dataDir and NOTIFY_SOCKET of our own;
  // with `descriptors`, that many at most (soft and hard limit).
  bool Start(const std::string& dataDir, unsigned descriptors = 0);
  // Waits for the next notify message that contains `text`; false on time-out.
  bool WaitForNotify(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::vector<std::string>& Notifications() const { return notifications; }
  // What the process wrote to standard output and standard error so far.
  std::string Output() const { return ReadFile(outputPath); }
  void Signal(int signal);
  // Waits for the process to end; the exit code, or -1 when it did not end in time
  // (then it is killed).
  int WaitForExit(std::chrono::seconds timeout = std::chrono::seconds(20));
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
  int notifySocket = -1;
  std::string socketDir;
  std::string outputPath;
  std::vector<std::string> notifications;
};

// One request on a new connection to 127.0.0.1:port; the whole response, read until
// complete (Content-Length, or the empty line of a reply without body), then closed.
// With QOR_E2E_REPLIES set, the test's name, the request line and the response are
// appended to the file it names (see check_replies.py), whatever the thread.
std::string HttpExchange(const std::string& request, int port = 60080);
// Records a reply that came otherwise, as HttpExchange records its own.
void RecordReply(const std::string& request, const std::string& response);
// With QOR_E2E_REPLIES set, notes in that file that the current test ran, so that the
// check can tell the whole suite from a part of it.
void RecordTestStart();
// A connection left open; -1 on failure.
int OpenConnection(int port = 60080);

}  // namespace e2e
