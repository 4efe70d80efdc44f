#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const char kNotesPath[] = "/rovaza/v1/notes.json?mid=m1&contactId=c1&netClass=n1";

std::string PostNote(const std::string& note) {
  std::string body = R"({"note":")" + note + R"(","signature":"s"})";
  return e2e::HttpExchange(std::string("POST ") + kNotesPath +
                           " HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

const char kStored[] = "HTTP/1.1 204 OK";

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override { dataDir = e2e::MakeTempDir(); }
  void TearDown() override { e2e::RemoveTree(dataDir); }

  void Start(e2e::ServiceProcess& service) {
    ASSERT_TRUE(service.Start(dataDir));
    ASSERT_TRUE(service.WaitForNotify("READY=1"));
  }
  void Stop(e2e::ServiceProcess& service) {
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
  }
  e2e::RunResult Backup(const std::string& path, const std::string& binary = QOR_SERVICE_BINARY) {
    return e2e::RunServiceCommand({"-backup", path}, binary, std::chrono::seconds(60),
                                  {"STATE_DIRECTORY=" + dataDir});
  }

  std::string dataDir;
};

// Two clients store notes all through a backup of the running service. Restored, the
// copy holds every note acknowledged before the backup began, and none of those
// stored after it ended. Every POST meanwhile is stored.
TEST_F(BackupTest, CopyTakenUnderPostLoadRestoresTheNotesAcknowledgedBeforeIt) {
  e2e::ServiceProcess service;
  Start(service);
  // About 2 MB, so that the copy takes many steps.
  const std::string padding(16000, 'p');
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(StatusLine(PostNote("before-" + std::to_string(i) + padding)), kStored);

  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  std::mutex mutex;
  std::map<std::string, int> statuses;  // of the POSTs made while the copy was taken
  std::atomic<bool> copying{false};
  std::vector<std::string> after;  // notes acknowledged once the copy was made
  std::atomic<bool> copied{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        bool during = copying, late = copied;
        std::string note = "load-" + std::to_string(c) + "-" + std::to_string(n);
        std::string status = StatusLine(PostNote(note));
        std::lock_guard<std::mutex> lock(mutex);
        if (during || copying) ++statuses[status];
        if (late && status == kStored) after.push_back(note);
        if (status == kStored) ++stored;
      }
    });
  }
  // Whether the load has stored `count` notes within a minute.
  auto storedReach = [&](int count) {
    for (int i = 0; i < 60000 && stored < count; ++i) usleep(1000);
    return stored >= count;
  };
  bool loaded = storedReach(20);
  std::string copy = dataDir + "/copy.db";
  e2e::RunResult result;
  if (loaded) {
    copying = true;
    result = Backup(copy);
    copying = false;
    copied = true;
    loaded = storedReach(stored + 20);
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  ASSERT_TRUE(loaded) << "the load stored " << stored << " notes";
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  int during = 0;
  for (const auto& [status, count] : statuses) during += count;
  EXPECT_GT(during, 0) << "no POST while the copy was taken";
  EXPECT_EQ(statuses[kStored], during) << "a POST during the backup was not stored";
  for (const auto& [status, count] : statuses)
    if (status != kStored) ADD_FAILURE() << count << " POSTs during the backup got " << status;

  // The restore: stop, replace the file, start.
  Stop(service);
  ASSERT_EQ(rename(copy.c_str(), (dataDir + "/vovEdavidu.db").c_str()), 0);
  e2e::ServiceProcess restored;
  Start(restored);
  std::string list =
      e2e::HttpExchange(std::string("GET ") + kNotesPath + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(StatusLine(list), "HTTP/1.1 200 Found");
  for (int i = 0; i < 120; ++i)
    EXPECT_NE(list.find("\"before-" + std::to_string(i) + "p"), std::string::npos) << i;
  for (const std::string& note : after)
    EXPECT_EQ(list.find("\"" + note + "\""), std::string::npos) << note << " stored after the copy";
  Stop(restored);
}

// The data folder's names, but the database and the log.
std::vector<std::string> OtherNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name != "vovEdavidu.db" && name != "ServiceLog.txt") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A copy that waits for another program's lock when the service stops: its caller
// is told so, and nothing is left, neither at PATH nor in the data folder.
TEST_F(BackupTest, StopDuringACopyTellsTheCallerAndLeavesNothing) {
  e2e::ServiceProcess service;
  Start(service);
  ASSERT_EQ(StatusLine(PostNote("stored")), kStored);
  EXPECT_EQ(OtherNames(dataDir), std::vector<std::string>{"backup.sock"});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dataDir + "/vovEdavidu.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::string copy = dataDir + "/copy.db";
  std::future<e2e::RunResult> backup = std::async(std::launch::async, [&] { return Backup(copy); });
  // The copy has begun once its file is there.
  bool begun = false;
  for (int i = 0; i < 10000 && !begun; ++i) {
    for (const std::string& name : OtherNames(dataDir))
      if (name.rfind("backup-", 0) == 0) begun = true;
    if (!begun) usleep(1000);
  }
  EXPECT_TRUE(begun) << "no copy under way";
  Stop(service);
  e2e::RunResult result = backup.get();
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output,
            "qor-service: -backup failed: the service made no copy: the service stopped before "
            "the copy was made\n");
  EXPECT_FALSE(e2e::FileExists(copy));
  EXPECT_EQ(OtherNames(dataDir), std::vector<std::string>{});
}

// A service killed at once leaves its socket behind, with nobody listening: "-backup"
// then copies the file itself, and the next start takes the socket over.
TEST_F(BackupTest, SocketOfAKilledServiceLeavesTheCopyToTheCaller) {
  {
    e2e::ServiceProcess service;
    Start(service);
    ASSERT_EQ(StatusLine(PostNote("stored")), kStored);
    service.Signal(SIGKILL);
    service.WaitForExit();
  }
  ASSERT_EQ(OtherNames(dataDir), std::vector<std::string>{"backup.sock"});
  e2e::RunResult result = Backup(dataDir + "/copy.db");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(e2e::FileExists(dataDir + "/copy.db"));
  e2e::RemoveTree(dataDir + "/copy.db");

  e2e::ServiceProcess service;
  Start(service);
  result = Backup(dataDir + "/copy.db");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  Stop(service);
  EXPECT_TRUE(e2e::FileExists(dataDir + "/copy.db"));
}

// "-backup" is a switch only as the first argument: a path that holds "-install"
// installs nothing, and "-backup" later on the line leaves the role to the others.
TEST_F(BackupTest, OnlyAFirstArgumentSelectsTheBackup) {
  std::string error;
  ASSERT_TRUE(e2e::EnterPrivateMountOver("/etc/systemd/system", &error)) << error;
  // Where the sandbox would see it, so that an install would go through.
  std::string binary = e2e::CopyServiceBinaryOver("/opt", &error);
  ASSERT_NE(binary, "") << error;
  const std::string unit = "/etc/systemd/system/vezevuraduvi.service";
  {
    e2e::ServiceProcess service;
    Start(service);
    Stop(service);
  }
  std::string folder = dataDir + "/pre-install";
  ASSERT_EQ(e2e::RunShell("mkdir " + folder).exitCode, 0);
  e2e::RunResult result = Backup(folder + "/copy.db", binary);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(e2e::FileExists(folder + "/copy.db"));
  EXPECT_FALSE(e2e::FileExists(unit)) << "installed";

  // The uninstall role, and the service's role, which ends at once for want of its
  // data folder: neither writes a copy.
  std::string later = dataDir + "/later.db";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-uninstall", "-backup", later},
        std::vector<std::string>{"run", "-backup", later}}) {
    result = e2e::RunServiceCommand(args, binary, std::chrono::seconds(20),
                                    {"STATE_DIRECTORY=" + dataDir + "/missing"});
    EXPECT_EQ(result.exitCode, 0) << args[0] << ": " << result.output;
    EXPECT_FALSE(e2e::FileExists(later)) << args[0];
  }
}

// A failure is one line on standard error and a non-zero exit; nothing is made, not
// even the database of an empty data folder.
TEST_F(BackupTest, FailureIsOneLineAndMakesNothing) {
  e2e::RunResult result = Backup(dataDir + "/copy.db");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output,
            "qor-service: -backup failed: no database at " + dataDir + "/vovEdavidu.db\n");
  EXPECT_EQ(e2e::RunShell("ls -A " + dataDir).output, "");

  result = e2e::RunServiceCommand({"-backup"}, QOR_SERVICE_BINARY, std::chrono::seconds(20),
                                  {"STATE_DIRECTORY=" + dataDir});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.output, "usage: qor-service -backup PATH\n");
}

}  // namespace
