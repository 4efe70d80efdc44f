#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using e2e::HttpExchange;
using e2e::LogMessages;
using e2e::ServiceProcess;

namespace {

const char kNotesPath[] = "/rovaza/v1/notes.json?mid=m1&contactId=c1&netClass=n1";

std::string PostNote(const std::string& body) {
  return HttpExchange(std::string("POST ") + kNotesPath +
                      " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string GetNotes() {
  return HttpExchange(std::string("GET ") + kNotesPath + " HTTP/1.1\r\nHost: h\r\n\r\n");
}

// The connections `pid` holds: its socket descriptors, less its listener and any
// local socket. A connection whose client has closed still counts until the service
// closes it (the system's table may show it gone already).
int ServiceConnections(pid_t pid) {
  std::set<std::string> sockets;
  std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* dir = opendir((proc + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[64];
      ssize_t n = readlink((proc + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n > 8 && std::string(target, 8) == "socket:[")
        sockets.insert(std::string(target + 8, static_cast<size_t>(n) - 9));
    }
    closedir(dir);
  }
  // Each table line holds its socket's inode in a known column; a TCP one listens
  // in state 0A.
  auto drop = [&](const char* table, size_t inodeColumn, bool listenersOnly) {
    std::ifstream lines(proc + table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::vector<std::string> fields{std::istream_iterator<std::string>(in), {}};
      if (fields.size() > inodeColumn && (!listenersOnly || fields[3] == "0A"))
        sockets.erase(fields[inodeColumn]);
    }
  };
  drop("/net/tcp", 9, true);
  drop("/net/tcp6", 9, true);
  drop("/net/unix", 6, false);
  return static_cast<int>(sockets.size());
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir = e2e::MakeTempDir();
    logPath = dataDir + "/ServiceLog.txt";
  }
  void TearDown() override { e2e::RemoveTree(dataDir); }

  void StartAndWaitReady(ServiceProcess& service) {
    ASSERT_TRUE(service.Start(dataDir));
    ASSERT_TRUE(service.WaitForNotify("READY=1")) << "no readiness report";
  }
  // The service logs its listening line from the network thread, after READY.
  void WaitForListening() {
    for (int i = 0; i < 500; ++i) {
      for (const auto& m : LogMessages(logPath))
        if (m.rfind("Listening at: ", 0) == 0) return;
      usleep(10000);
    }
    FAIL() << "no listening line";
  }
  // Stops once the service has seen the closes of the test's earlier connections
  // and holds only the `kept` ones, so the zombie count is what the test keeps open.
  void StopAndExpectCleanEnd(ServiceProcess& service, int kept = 0) {
    for (int i = 0; i < 1000 && ServiceConnections(service.Pid()) != kept; ++i) usleep(10000);
    EXPECT_EQ(ServiceConnections(service.Pid()), kept);
    service.Signal(SIGTERM);
    EXPECT_TRUE(service.WaitForNotify("STOPPING=1"));
    EXPECT_EQ(service.WaitForExit(), 0);
  }

  std::string dataDir, logPath;
};

}  // namespace

TEST_F(ServiceTest, StartServeAndStop) {
  ServiceProcess service;
  StartAndWaitReady(service);
  WaitForListening();

  EXPECT_EQ(PostNote(R"({"note":"hello","signature":"sig"})"),
            "HTTP/1.1 204 OK\r\nConnection: Close\r\n\r\n");
  std::string list = GetNotes();
  EXPECT_EQ(list.rfind("HTTP/1.1 200 Found\r\n", 0), 0u) << list;
  EXPECT_NE(list.find(R"("note":"hello")"), std::string::npos) << list;

  StopAndExpectCleanEnd(service);
  std::vector<std::string> log = LogMessages(logPath);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "Startup");
  EXPECT_EQ(log[1], "Data dir: " + dataDir + "/");
  EXPECT_EQ(log[2], "Database opened");
  EXPECT_EQ(log[3], "Listening at: :60080");
  EXPECT_EQ(log[4], "Zombie connections: 0");
  EXPECT_EQ(log[5], "Shutdown");
}

TEST_F(ServiceTest, ConnectionHeldAtStopIsCountedAsZombie) {
  ServiceProcess service;
  StartAndWaitReady(service);
  WaitForListening();
  int held = e2e::OpenConnection();
  ASSERT_GE(held, 0);
  // A reply to a later connection proves the held one has been accepted: the
  // listener takes them in order.
  EXPECT_NE(GetNotes().find(" 204 No content"), std::string::npos);
  StopAndExpectCleanEnd(service, 1);
  close(held);
  std::vector<std::string> log = LogMessages(logPath);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "Zombie connections: 1");
  EXPECT_EQ(log.back(), "Shutdown");
}

// Runs a Python script with the notes path as its argument; what it printed, with
// its errors. The exit code must be 0.
std::string RunPython(const std::string& script) {
  std::string command = "python3 -c '" + script + "' '" + kNotesPath + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  return output;
}

// A keep-alive client library with one connection object: each reply says that the
// connection closes, so the library opens a new one for the next request, and every
// note is stored.
TEST_F(ServiceTest, KeepAliveClientLibraryStoresEveryNote) {
  ServiceProcess service;
  StartAndWaitReady(service);
  WaitForListening();
  std::string output = RunPython(R"(
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", 60080, timeout=10)
for i in range(10):
    c.request("POST", sys.argv[1], body=json.dumps({"note": "n%d" % i, "signature": "s"}),
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    print(r.status, r.getheader("Connection"))
)");
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "204 Close\n";
  EXPECT_EQ(output, expected);
  std::string list = GetNotes();
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(list.find("\"note\":\"n" + std::to_string(i) + "\""), std::string::npos) << i;
  StopAndExpectCleanEnd(service);
}

// A client library sends a body of unknown length (an iterable) chunked: the note is
// stored.
TEST_F(ServiceTest, ChunkedBodyFromAClientLibraryIsStored) {
  ServiceProcess service;
  StartAndWaitReady(service);
  WaitForListening();
  std::string output = RunPython(R"(
import http.client, sys
def parts():
    yield b"{\"note\":"
    yield b"\"sent in chunks\","
    yield b"\"signature\":\"s\"}"
c = http.client.HTTPConnection("127.0.0.1", 60080, timeout=10)
c.request("POST", sys.argv[1], body=parts(), headers={"Content-Type": "application/json"})
r = c.getresponse()
r.read()
print(r.status, r.reason)
)");
  EXPECT_EQ(output, "204 OK\n");
  EXPECT_NE(GetNotes().find("\"note\":\"sent in chunks\""), std::string::npos);
  StopAndExpectCleanEnd(service);
}

TEST_F(ServiceTest, MissingDataFolderEndsAtOnceWithoutLog) {
  std::string missing = dataDir + "/missing";
  ServiceProcess service;
  ASSERT_TRUE(service.Start(missing));
  EXPECT_EQ(service.WaitForExit(), 0);
  EXPECT_FALSE(e2e::FileExists(missing));
  EXPECT_FALSE(e2e::FileExists(missing + "/ServiceLog.txt"));
}

// systemd hands a dynamic user's folder over as /var/lib/QOR, a symlink to
// private/QOR. The service and -backup use the folder by its real path; a symlink
// in the database's place is still refused by both, and nothing is written through it.
TEST_F(ServiceTest, DataFolderGivenThroughASymlinkIsUsedByItsRealPath) {
  std::string real = dataDir + "/private/QOR", given = dataDir + "/QOR";
  ASSERT_EQ(e2e::RunShell("mkdir -p " + real + " && ln -s private/QOR " + given).exitCode, 0);
  auto backup = [&](const std::string& path) {
    return e2e::RunServiceCommand({"-backup", path}, QOR_SERVICE_BINARY, std::chrono::seconds(60),
                                  {"STATE_DIRECTORY=" + given});
  };
  {
    ServiceProcess service;
    ASSERT_TRUE(service.Start(given));
    ASSERT_TRUE(service.WaitForNotify("READY=1")) << service.Output();
    EXPECT_EQ(PostNote(R"({"note":"linked","signature":"s"})"),
              "HTTP/1.1 204 OK\r\nConnection: Close\r\n\r\n");
    e2e::RunResult copied = backup(dataDir + "/copy.db");
    EXPECT_EQ(copied.exitCode, 0) << copied.output;
    StopAndExpectCleanEnd(service);
    std::vector<std::string> log = LogMessages(real + "/ServiceLog.txt");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "Data dir: " + real + "/");
  }
  EXPECT_NE(e2e::RunShell("sqlite3 " + dataDir + "/copy.db 'SELECT note FROM notes'")
                .output.find("linked"),
            std::string::npos);

  std::string elsewhere = dataDir + "/elsewhere.db";
  ASSERT_EQ(rename((real + "/vovEdavidu.db").c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (real + "/vovEdavidu.db").c_str()), 0);
  std::string before = e2e::ReadFile(elsewhere);
  ServiceProcess refused;
  ASSERT_TRUE(refused.Start(given));
  EXPECT_EQ(refused.WaitForExit(), 0);
  std::vector<std::string> log = LogMessages(real + "/ServiceLog.txt");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].rfind("DATABASE ERROR: ", 0), 0u) << log[2];
  e2e::RunResult copied = backup(dataDir + "/second.db");
  EXPECT_EQ(copied.exitCode, 1);
  EXPECT_NE(copied.output.find("cannot read " + real + "/vovEdavidu.db"), std::string::npos)
      << copied.output;
  EXPECT_FALSE(e2e::FileExists(dataDir + "/second.db"));
  EXPECT_EQ(e2e::ReadFile(elsewhere), before) << "written through the symlink";
}

TEST_F(ServiceTest, SecondStartKeepsRowsAndTruncatesLog) {
  {
    ServiceProcess service;
    StartAndWaitReady(service);
    WaitForListening();
    EXPECT_EQ(PostNote(R"({"note":"kept","signature":"s"})"),
              "HTTP/1.1 204 OK\r\nConnection: Close\r\n\r\n");
    StopAndExpectCleanEnd(service);
  }
  ServiceProcess service;
  StartAndWaitReady(service);
  WaitForListening();
  EXPECT_NE(GetNotes().find(R"("note":"kept")"), std::string::npos);
  StopAndExpectCleanEnd(service);
  std::vector<std::string> log = LogMessages(logPath);
  ASSERT_EQ(log.size(), 6u) << "the first run's lines must be gone";
  EXPECT_EQ(log[0], "Startup");
}

TEST_F(ServiceTest, PortTakenStillLogsAndStops) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(60080);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  ServiceProcess service;
  StartAndWaitReady(service);
  WaitForListening();
  StopAndExpectCleanEnd(service);
  close(blocker);
  std::vector<std::string> log = LogMessages(logPath);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[3], "Listening at: :60080");
  EXPECT_EQ(log[4], "Zombie connections: 0");
}

TEST_F(ServiceTest, HangupReReportsStatusAndChangesNothing) {
  ServiceProcess service;
  StartAndWaitReady(service);
  WaitForListening();
  service.Signal(SIGHUP);
  EXPECT_TRUE(service.WaitForNotify("READY=1")) << "status not reported again";
  EXPECT_NE(GetNotes().find(" 204 No content"), std::string::npos) << "still serving";
  StopAndExpectCleanEnd(service);
  EXPECT_EQ(LogMessages(logPath).size(), 6u);
}

// Running is reported as soon as the network thread is started, so the stop can
// reach the service before that thread has its queue and its listener.
TEST_F(ServiceTest, StopRightAfterReadyEndsCleanly) {
  for (int round = 0; round < 5; ++round) {
    ServiceProcess service;
    ASSERT_TRUE(service.Start(dataDir));
    ASSERT_TRUE(service.WaitForNotify("READY=1"));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0) << "round " << round;
    std::vector<std::string> log = LogMessages(logPath);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Shutdown") << "round " << round;
  }
}

// The unit's UMask=0077 keeps the notes and the log from other accounts; the
// journal gets every log line, without the time stamp that it adds itself.
TEST_F(ServiceTest, FilesArePrivateUnderTheUnitsUmaskAndTheJournalGetsTheLines) {
  mode_t previous = umask(077);
  ServiceProcess service;
  StartAndWaitReady(service);
  umask(previous);
  WaitForListening();
  StopAndExpectCleanEnd(service);

  for (const std::string name : {"ServiceLog.txt", "vovEdavidu.db"}) {
    struct stat st;
    ASSERT_EQ(stat((dataDir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(service.Output(), "Startup\nData dir: " + dataDir +
                                  "/\nDatabase opened\nListening at: :60080\n"
                                  "Zombie connections: 0\nShutdown\n");
}

// Something other than a regular file in the log's place is never written, nor
// waited for: the service starts without its log file, serves, and stops. The
// journal still gets the lines.
TEST_F(ServiceTest, LogRefusesWhatIsNotARegularFileAndTheServiceStillServes) {
  struct Case {
    const char* what;
    std::function<void(const std::string& log, const std::string& other)> make;
  };
  const Case cases[] = {
      {"symlink to a file",
       [](const std::string& log, const std::string& other) {
         e2e::WriteFile(other, "kept");
         ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
       }},
      {"dangling symlink",
       [](const std::string& log, const std::string& other) {
         ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
       }},
      {"FIFO without a reader",
       [](const std::string& log, const std::string&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string other = dataDir + "/other";
    c.make(logPath, other);
    std::string before = e2e::ReadFile(other);
    ServiceProcess service;
    StartAndWaitReady(service);
    EXPECT_NE(GetNotes().find(" 204 No content"), std::string::npos) << "not serving";
    StopAndExpectCleanEnd(service);
    EXPECT_EQ(e2e::ReadFile(other), before) << "written through the symlink";
    EXPECT_NE(service.Output().find("Listening at: :60080\n"), std::string::npos);
    e2e::RemoveTree(logPath);
    e2e::RemoveTree(other);
  }

  // A FIFO with a reader would take the writes, and block once full.
  ASSERT_EQ(mkfifo(logPath.c_str(), 0600), 0);
  int reader = open(logPath.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ServiceProcess service;
  StartAndWaitReady(service);
  EXPECT_NE(GetNotes().find(" 204 No content"), std::string::npos) << "not serving";
  StopAndExpectCleanEnd(service);
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0) << "the log wrote into the FIFO";
  close(reader);
}
