// The Linux backup channel: who may ask, what the caller gets, and what is left.
#include "platform/backup_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "loop_helpers.h"
#include "platform/posix/text.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr UINT kRequest = WM_USER + 7;

std::string ReadAll(HANDLE file) {
  std::string bytes;
  char buffer[4096];
  int64_t n;
  while ((n = ReadFileAt(file, bytes.size(), buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
  return bytes;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupChannelTest : public LoopTest {
 protected:
  void SetUp() override {
    folder = qor::test::MakeTempDir("qor-channel-");
    ASSERT_TRUE(ListenForBackupRequests(Folder(), window.hwnd, kRequest)) << errno;
  }
  void TearDown() override {
    StopListeningForBackupRequests();
    fs::remove_all(folder);
  }
  std::u16string Folder() const { return posix::FromUtf8(folder.string() + "/"); }

  struct Answer {
    BackupAnswer kind;
    HANDLE copy = INVALID_HANDLE_VALUE;
    std::string reason;
  };
  // A caller on another thread, as "-backup" would ask.
  std::future<Answer> Ask() {
    return std::async(std::launch::async, [folder = Folder()] {
      Answer answer;
      answer.kind = RequestBackupFromService(folder, u"qor", &answer.copy, &answer.reason);
      return answer;
    });
  }
  // The request that has arrived, once the window was told.
  std::unique_ptr<CBackupRequest> Accept() {
    EXPECT_TRUE(PumpUntil([&] { return !window.Of(kRequest).empty(); }));
    window.received.clear();
    return std::unique_ptr<CBackupRequest>(AcceptBackupRequest());
  }

  fs::path folder;
  RecordingWindow window;
};

// The copy reaches the caller open, with its name gone; a failure reaches it as its
// reason. Nothing is left in the folder but the socket.
TEST_F(BackupChannelTest, CallerGetsTheCopyOrTheReasonAndNothingIsLeft) {
  std::future<Answer> first = Ask();
  std::unique_ptr<CBackupRequest> request = Accept();
  ASSERT_TRUE(request);
  std::string path = posix::ToUtf8(request->CopyPath());
  EXPECT_EQ(fs::path(path).parent_path(), folder);
  ASSERT_TRUE(std::ofstream(path) << "the copy");
  request->Answer("");
  Answer answer = first.get();
  ASSERT_EQ(answer.kind, BackupAnswer::kCopy) << answer.reason;
  EXPECT_EQ(ReadAll(answer.copy), "the copy");
  CloseHandle(answer.copy);
  EXPECT_EQ(Names(folder), std::vector<std::string>{"backup.sock"});

  std::future<Answer> second = Ask();
  request = Accept();
  ASSERT_TRUE(request);
  ASSERT_TRUE(std::ofstream(posix::ToUtf8(request->CopyPath())) << "half a copy");
  request->Answer("the disk is full");
  answer = second.get();
  EXPECT_EQ(answer.kind, BackupAnswer::kFailed);
  EXPECT_EQ(answer.reason, "the disk is full");

  // A request dropped unanswered, as when the service stops, is answered as failed.
  std::future<Answer> third = Ask();
  request = Accept();
  ASSERT_TRUE(request);
  request.reset();
  answer = third.get();
  EXPECT_EQ(answer.kind, BackupAnswer::kFailed);
  EXPECT_NE(answer.reason.find("ended"), std::string::npos) << answer.reason;
  EXPECT_EQ(Names(folder), std::vector<std::string>{"backup.sock"});
}

// Only root and the service's own user are served, even where the folder and the
// socket would let anyone in: another account's connection is closed unanswered.
TEST_F(BackupChannelTest, AnotherAccountIsRefusedWhateverThePermissions) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another user";
  fs::permissions(folder, fs::perms::all);
  fs::permissions(folder / "backup.sock", fs::perms::all);
  pid_t child = fork();
  if (child == 0) {
    // nobody
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    HANDLE copy;
    std::string reason;
    BackupAnswer kind = RequestBackupFromService(Folder(), u"qor", &copy, &reason);
    _exit(kind == BackupAnswer::kFailed && reason.find("without a copy") != std::string::npos ? 0
                                                                                              : 1);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(PumpUntil([&] { return !window.Of(kRequest).empty(); }));
  std::unique_ptr<CBackupRequest> request(AcceptBackupRequest());
  EXPECT_EQ(request, nullptr);
  request.reset();  // answered, should it have been taken
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// No socket, or one that nobody listens on (a service killed before it could remove
// it): the caller copies the file itself. A new service takes the stale name over and
// removes copies left unfinished.
TEST_F(BackupChannelTest, WithoutAListenerTheCallerCopiesItself) {
  StopListeningForBackupRequests();
  HANDLE copy;
  std::string reason;
  EXPECT_EQ(RequestBackupFromService(Folder(), u"qor", &copy, &reason), BackupAnswer::kNoService);

  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / "backup.sock").string();
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  EXPECT_EQ(RequestBackupFromService(Folder(), u"qor", &copy, &reason), BackupAnswer::kNoService);

  ASSERT_TRUE(std::ofstream(folder / "backup-0123456789abcdef.partial") << "left");
  ASSERT_TRUE(std::ofstream(folder / "vovEdavidu.db") << "kept");
  ASSERT_TRUE(ListenForBackupRequests(Folder(), window.hwnd, kRequest));
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"backup.sock", "vovEdavidu.db"}));
  std::future<Answer> asked = Ask();
  std::unique_ptr<CBackupRequest> request = Accept();
  ASSERT_TRUE(request);
  request->Answer("no");
  EXPECT_EQ(asked.get().kind, BackupAnswer::kFailed);
}

// The caller's own copy goes into the file made for it, whole, and never through a
// link in its place.
TEST_F(BackupChannelTest, CopyIntoFileWritesTheWholeCopyNeverThroughALink) {
  HANDLE reader = CreateTemporaryFile(Folder().c_str());
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::string bytes(300000, 'b');
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(reader, bytes.data(), bytes.size(), &written, nullptr));
  std::string target = (folder / "target").string();
  ASSERT_TRUE(CreatePrivateFile(posix::FromUtf8(target).c_str(), u""));
  ASSERT_TRUE(CopyIntoFile(reader, posix::FromUtf8(target).c_str()));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  std::string link = (folder / "link").string(), aimed = (folder / "aimed").string();
  ASSERT_TRUE(std::ofstream(aimed) << "kept");
  fs::create_symlink(aimed, link);
  EXPECT_FALSE(CopyIntoFile(reader, posix::FromUtf8(link).c_str()));
  std::ifstream kept(aimed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  CloseHandle(reader);
}

}  // namespace
