#include "service/backup_service.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include "db/backup.h"
#include "platform/backup_channel.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/messages.h"

namespace {

enum class BackupProgress {
  kMore,    // run the next step when it is due
  kLocked,  // another program holds the database: run the next step kLockedRetryMs later
  kIdle,    // nothing to copy until the next request
};
constexpr unsigned kLockedRetryMs = 5;
constexpr int kShortestStepMicroseconds = 500;
constexpr int kLongestStepMicroseconds = 16000;

// One step of the copies, of about `budgetMicroseconds`.
BackupProgress StepBackups(int budgetMicroseconds);

const char16_t kWindowClass[] = u"QorBackupWindow";
constexpr UINT kRequestMessage = WM_USER + 1;
constexpr UINT kStepMessage = WM_USER + 2;
constexpr UINT_PTR kLockedTimer = 1;
// Requests that wait for the copy before them. Only root and the service's account
// can ask, so this bounds mistakes (a loop of "-backup"), not attacks.
constexpr size_t kMaxWaiting = 8;
// A copy gives up when the free space of its disk has fallen to a quarter of what it
// was when the copy began (looked at every kStepsBetweenRoomChecks steps), or after
// kCopyLimitMs, so that every caller gets an answer.
constexpr int kStepsBetweenRoomChecks = 64;
constexpr uint64_t kCopyLimitMs = 3600 * 1000;

enum class Turn {
  kNone,        // nothing to copy
  kRunning,     // a step is due once the others have had their share
  kLockedWait,  // the timer runs the next step
};

// Owned by the network thread; only `window` is read by other threads.
struct CBackups {
  std::atomic<HWND> window{nullptr};
  qor::db::CConnection* connection = nullptr;
  std::u16string folder, database;
  std::deque<std::unique_ptr<CBackupRequest>> waiting;  // the first is being copied
  std::unique_ptr<qor::db::CDatabaseCopy> copy;         // of waiting.front()
  Turn turn = Turn::kNone;
  bool stepPosted = false;   // the step message waits in the queue
  bool stepped = false;      // a step ran in the message being handled
  long long othersUs = 0;    // the thread's other work since the last step
  long long lastStepUs = 0;  // how long the last step took
  // Of the copy under way: when it began, the room its disk had then, and the steps
  // since that room was last looked at.
  uint64_t startMs = 0, roomAtStart = 0;
  int stepsSinceRoomCheck = 0;
};
CBackups g_backups;

void RunStep() {
  int budget = static_cast<int>(std::clamp<long long>(g_backups.othersUs, kShortestStepMicroseconds,
                                                      kLongestStepMicroseconds));
  g_backups.othersUs = 0;
  g_backups.stepped = true;
  uint64_t start = MonotonicMicroseconds();
  BackupProgress progress = StepBackups(budget);
  g_backups.lastStepUs = static_cast<long long>(MonotonicMicroseconds() - start);
  HWND window = g_backups.window;
  switch (progress) {
    case BackupProgress::kMore:
      g_backups.turn = Turn::kRunning;
      if (!g_backups.stepPosted) g_backups.stepPosted = PostMessageW(window, kStepMessage, 0, 0);
      break;
    case BackupProgress::kLocked:
      g_backups.turn = Turn::kLockedWait;
      SetTimer(window, kLockedTimer, kLockedRetryMs, nullptr);
      break;
    case BackupProgress::kIdle:
      g_backups.turn = Turn::kNone;
      break;
  }
}

void TakeRequests() {
  while (CBackupRequest* arrived = AcceptBackupRequest()) {
    std::unique_ptr<CBackupRequest> request(arrived);
    if (g_backups.waiting.size() >= kMaxWaiting) {
      request->Answer("too many copies asked for at once");
      continue;
    }
    g_backups.waiting.push_back(std::move(request));
  }
  if (g_backups.turn == Turn::kNone && !g_backups.waiting.empty()) RunStep();
}

LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kRequestMessage:
      TakeRequests();
      return 0;
    case WM_TIMER:
      KillTimer(window, kLockedTimer);
      if (g_backups.turn == Turn::kLockedWait) RunStep();
      return 0;
    case kStepMessage:
      // Its turn in the queue came: everything queued before it has been handled.
      g_backups.stepPosted = false;
      if (g_backups.turn == Turn::kRunning) RunStep();
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

bool StartBackupService(const std::u16string& folder, const char16_t* databaseName,
                        qor::db::CConnection& connection) {
  if (folder.empty() || g_backups.window != nullptr) return false;
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // fails after the first start; the class is there
  HWND window = CreateWindowExW(0, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return false;
  if (!ListenForBackupRequests(folder, window, kRequestMessage)) {
    DestroyWindow(window);
    return false;
  }
  g_backups.connection = &connection;
  g_backups.folder = folder;
  g_backups.database = folder + databaseName;
  g_backups.window = window;
  return true;
}

void StopBackupService() {
  HWND window = g_backups.window.exchange(nullptr);
  if (window == nullptr) return;
  StopListeningForBackupRequests();
  g_backups.copy.reset();
  for (std::unique_ptr<CBackupRequest>& request : g_backups.waiting)
    request->Answer("the service stopped before the copy was made");
  g_backups.waiting.clear();
  g_backups.turn = Turn::kNone;
  g_backups.stepPosted = false;
  g_backups.connection = nullptr;
  KillTimer(window, kLockedTimer);
  DestroyWindow(window);
}

void NotifyBackupRequest() {
  if (HWND window = g_backups.window) PostMessageW(window, kRequestMessage, 0, 0);
}

void AfterNetworkMessage(long long microseconds) {
  if (g_backups.stepped) {
    g_backups.stepped = false;  // the message was the copy's own
    return;
  }
  if (g_backups.turn != Turn::kRunning) return;
  g_backups.othersUs += microseconds;
  if (g_backups.othersUs >= g_backups.lastStepUs) RunStep();
  g_backups.stepped = false;
}

namespace {

// Ends the first request: with its copy when `error` is empty.
BackupProgress EndFirst(const std::string& error) {
  // The copy is closed first: Windows removes no file that is open.
  g_backups.copy.reset();
  g_backups.waiting.front()->Answer(error);
  g_backups.waiting.pop_front();
  return g_backups.waiting.empty() ? BackupProgress::kIdle : BackupProgress::kMore;
}

BackupProgress StepBackups(int budgetMicroseconds) {
  if (g_backups.waiting.empty()) return BackupProgress::kIdle;
  uint64_t now = GetTickCount64(), available = 0;
  if (!g_backups.copy) {
    // The copy shares the database's file system: it may take half of the room left,
    // as the reply files may, so that the notes never run out of it.
    uint64_t size = 0;
    if (!GetFolderFreeSpace(g_backups.folder.c_str(), &available)) available = 0;
    if (GetPathSize(g_backups.database.c_str(), &size) && size > available / 2) {
      return EndFirst("the data folder has no room for a copy of " + std::to_string(size >> 20) +
                      " MiB beside the database");
    }
    g_backups.roomAtStart = available;
    g_backups.startMs = now;
    g_backups.stepsSinceRoomCheck = 0;
    g_backups.copy = std::make_unique<qor::db::CDatabaseCopy>(
        *g_backups.connection, g_backups.waiting.front()->CopyPath());
  }
  // A copy grows with what is written meanwhile; it gives way before the notes would.
  if (++g_backups.stepsSinceRoomCheck >= kStepsBetweenRoomChecks) {
    g_backups.stepsSinceRoomCheck = 0;
    if (GetFolderFreeSpace(g_backups.folder.c_str(), &available) &&
        available < g_backups.roomAtStart / 4)
      return EndFirst("the data folder's disk ran short of room for the copy");
  }
  if (now - g_backups.startMs >= kCopyLimitMs)
    return EndFirst("the copy did not end within an hour: the notes grew faster than it");
  using Progress = qor::db::CDatabaseCopy::Progress;
  switch (g_backups.copy->Step(now, budgetMicroseconds)) {
    case Progress::kMore:
      return BackupProgress::kMore;
    case Progress::kLocked:
      return BackupProgress::kLocked;
    case Progress::kDone:
      return EndFirst("");
    case Progress::kFailed: {
      std::string error = g_backups.copy->Error();  // the copy goes first
      return EndFirst(error);
    }
  }
  return BackupProgress::kMore;
}

}  // namespace
