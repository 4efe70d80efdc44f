// Contract of the message queues, message-only windows and threads.
#include "platform/messages.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "loop_helpers.h"
#include "platform/clock.h"
#include "platform/fault_injection.h"
#include "platform/file.h"

namespace {

// All three lie above WM_USER itself, so a peek filtered to WM_USER alone can create a thread's
// queue without taking any of them.
constexpr UINT kFirst = WM_USER + 1;
constexpr UINT kSecond = WM_USER + 2;
constexpr UINT kThird = WM_USER + 3;

// Runs `body` on a thread made by CreateThread and waits for it.
void RunThread(const std::function<void()>& body) {
  // CreateThread passes only a plain pointer, so the callable travels as a heap copy that the
  // thread deletes. The wait below keeps whatever `body` captured by reference alive until the
  // thread has ended.
  auto* copy = new std::function<void()>(body);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        delete f;
        return 0;
      },
      copy, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
}

using MessagesTest = LoopTest;
using ThreadsTest = LoopTest;

TEST_F(MessagesTest, PostedMessagesArriveFirstInFirstOut) {
  RecordingWindow window;
  // The ids alternate between kFirst and kSecond while wParam counts up, so a queue that grouped
  // messages by id would be noticed. An lParam of -1 shows that the sign survives the trip.
  for (WPARAM i = 0; i < 5; ++i) ASSERT_TRUE(PostMessageW(window.hwnd, kFirst + i % 2, i, -1));
  MSG m;
  for (WPARAM i = 0; i < 5; ++i) {
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.hwnd, window.hwnd);
    EXPECT_EQ(m.message, kFirst + i % 2);
    EXPECT_EQ(m.wParam, i);
    EXPECT_EQ(m.lParam, -1);
    DispatchMessageW(&m);
  }
  // Exactly the five posted ones: the window records nothing from its own creation.
  EXPECT_EQ(window.received.size(), 5u);
}

TEST_F(MessagesTest, GetMessageEndsOnQuitAndFailsForAGoneWindow) {
  MSG m;
  PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 7, 0));
  // WM_QUIT makes the result 0, but the record is still filled in, which is how the exit code 7
  // gets out.
  EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);

  RecordingWindow window;
  HWND gone = window.hwnd;
  DestroyWindow(gone);
  // Keeps the RecordingWindow destructor from destroying the same handle again.
  window.hwnd = nullptr;
  // A vanished window must give -1 at once instead of blocking for messages that cannot come.
  // Since -1 counts as true, a loop that tests only for nonzero would not stop on it.
  EXPECT_EQ(GetMessageW(&m, gone, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(MessagesTest, GetMessageFailsWithoutARecord) {
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
}

TEST_F(MessagesTest, PeekRemoveOverOneIdPurgesOnlyThatId) {
  RecordingWindow window, other;
  UINT order[] = {kFirst, kSecond, kFirst, kThird, kFirst};
  for (WPARAM i = 0; i < 5; ++i) PostMessageW(window.hwnd, order[i], i, 0);
  // Same id but another window: the purge below filters by both and has to leave this one queued.
  PostMessageW(other.hwnd, kFirst, 9, 0);

  MSG m;
  int removed = 0;
  while (PeekMessageW(&m, window.hwnd, kFirst, kFirst, PM_REMOVE)) {
    EXPECT_EQ(m.message, kFirst);
    EXPECT_EQ(m.hwnd, window.hwnd);
    ++removed;
  }
  // Messages 0, 2 and 4 carried kFirst. Left are 1 (kSecond), 3 (kThird) and the one for `other`,
  // in the order they were posted.
  EXPECT_EQ(removed, 3);
  // PM_NOREMOVE looks without taking.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, kSecond);
  std::vector<MSG> rest = DispatchPending();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].wParam, 1u);
  EXPECT_EQ(rest[1].wParam, 3u);
  EXPECT_EQ(rest[2].hwnd, other.hwnd);
}

TEST_F(MessagesTest, FirstPeekGivesTheThreadItsQueue) {
  // The id doubles as a start signal: it stays 0 until the new thread has stored its own.
  std::atomic<DWORD> id{0};
  std::atomic<bool> peeked{false}, posted{false};
  std::thread poster([&] {
    while (id == 0) std::this_thread::yield();
    EXPECT_FALSE(PostThreadMessageW(id, kFirst, 0, 0));  // no queue yet
    posted = true;
    while (!peeked) std::this_thread::yield();
    EXPECT_TRUE(PostThreadMessageW(id, kSecond, 5, 0));
  });
  RunThread([&] {
    id = GetCurrentThreadId();
    while (!posted) std::this_thread::yield();
    MSG m;
    // The result is FALSE because nothing matches, yet the call creates the queue, so the next
    // post succeeds.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
    peeked = true;
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    // Getting kSecond first also proves that the refused kFirst was not kept for later.
    EXPECT_EQ(m.message, kSecond);
    EXPECT_EQ(m.wParam, 5u);
  });
  poster.join();
  EXPECT_FALSE(PostThreadMessageW(id, kFirst, 0, 0));  // its queue ended with it
}

TEST_F(MessagesTest, SendFromOwnThreadIsADirectCall) {
  RecordingWindow window;
  window.onMessage = [](const MSG& m) -> LRESULT { return static_cast<LRESULT>(m.wParam) * 2; };
  EXPECT_EQ(SendMessageW(window.hwnd, kFirst, 21, 0), 42);
  EXPECT_EQ(window.received.size(), 1u);  // handled before SendMessageW returned
  MSG m;
  // The send leaves nothing in the queue, since on the owning thread the procedure is called
  // directly.
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
}

// The owner is busy in one message; a post and then a send arrive. The send is
// handled next, ahead of the earlier post, on the owner's thread, and its sender
// waits for it.
TEST_F(MessagesTest, SendFromAnotherThreadWaitsForTheOwner) {
  RecordingWindow window;
  // These flags fix the sequence: the owner enters kFirst, the sender posts kSecond and announces
  // its send, and the releaser lets the owner go on. `order` and `handledOn` need no lock, because
  // only the owner's thread touches them.
  std::atomic<bool> busy{false}, sending{false}, release{false}, sendReturned{false};
  std::vector<UINT> order;
  std::thread::id ownerThread = std::this_thread::get_id(), handledOn;
  window.onMessage = [&](const MSG& m) -> LRESULT {
    order.push_back(m.message);
    if (m.message == kFirst) {
      busy = true;
      while (!release) std::this_thread::yield();
    }
    if (m.message == kThird) {
      handledOn = std::this_thread::get_id();
      return 1234;
    }
    return 0;
  };
  PostMessageW(window.hwnd, kFirst, 0, 0);
  std::thread sender([&] {
    while (!busy) std::this_thread::yield();
    PostMessageW(window.hwnd, kSecond, 0, 0);
    sending = true;
    EXPECT_EQ(SendMessageW(window.hwnd, kThird, 0, 0), 1234);
    sendReturned = true;
  });
  std::thread releaser([&] {
    while (!sending) std::this_thread::yield();
    // `sending` is set just before SendMessageW, and the moment the sender blocks inside it cannot
    // be observed. The pause gives it time to get there, so that the check below means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sendReturned.load());
    release = true;
  });
  MSG m;
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);  // kFirst
  DispatchMessageW(&m);
  // The send may be handled inside a peek without ever being taken from the queue as a message, so
  // the test counts handler calls rather than dispatched messages.
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 3; }));
  sender.join();
  releaser.join();
  EXPECT_TRUE(sendReturned.load());
  EXPECT_EQ(order, (std::vector<UINT>{kFirst, kThird, kSecond}));
  EXPECT_EQ(handledOn, ownerThread);
}

TEST_F(MessagesTest, SendToAThreadThatEndsReturnsZero) {
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<bool> sent{false};
  HANDLE owner = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        // Takes over the heap-allocated pair, which is then freed when the thread function
        // returns. The two atomics it points to belong to the test, which waits for the thread
        // before they go.
        std::unique_ptr<std::pair<std::atomic<HWND>*, std::atomic<bool>*>> shared(
            static_cast<std::pair<std::atomic<HWND>*, std::atomic<bool>*>*>(p));
        // Created here so that this thread owns the window; a send from the test must then wait
        // for this thread.
        RecordingWindow* window = new RecordingWindow;
        *shared->first = window->hwnd;
        while (!*shared->second) std::this_thread::yield();
        // `sent` is set before the call to SendMessageW, so the pause lets the sender start
        // waiting before its receiver ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Ends without pumping; the window goes with the thread.
        window->hwnd = nullptr;
        delete window;
        return 0;
      },
      new std::pair<std::atomic<HWND>*, std::atomic<bool>*>(&hwnd, &sent), 0, nullptr);
  while (hwnd == nullptr) std::this_thread::yield();
  sent = true;
  // The wait has to end with 0 when the owner goes away unpumped; otherwise the test would hang
  // here.
  EXPECT_EQ(SendMessageW(hwnd, kFirst, 0, 0), 0);
  WaitForSingleObject(owner, INFINITE);
  CloseHandle(owner);
  EXPECT_FALSE(PostMessageW(hwnd, kFirst, 0, 0));
}

TEST_F(MessagesTest, WindowClassUserDataAndDestruction) {
  // Classes live as long as the process; a repeated run needs a name of its own.
  static int run = 0;
  std::u16string name = u"qor-test-class-";
  for (char digit : std::to_string(run++)) name += static_cast<char16_t>(digit);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.lpszClassName = name.c_str();
  EXPECT_NE(RegisterClassExW(&windowClass), 0);
  EXPECT_EQ(RegisterClassExW(&windowClass), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(CreateWindowExW(0, u"qor-test-no-such-class", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            nullptr, nullptr),
            nullptr);

  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
  // The call returns the value it replaces: 0 for a fresh window, then 77 when 78 is stored.
  EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 77), 0);
  EXPECT_EQ(SetWindowLongPtrW(window, GWLP_USERDATA, 78), 77);
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 78);

  PostMessageW(window, kFirst, 0, 0);
  // If the queued message outlived its window, the fixture's final look at the queue would find
  // it.
  EXPECT_TRUE(DestroyWindow(window));  // takes its queued message along
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_FALSE(PostMessageW(window, kFirst, 0, 0));
  EXPECT_EQ(SendMessageW(window, kFirst, 0, 0), 0);
  EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 0);
}

// The owner blocks in GetMessageW without using the processor until a post from
// another thread arrives.
TEST_F(MessagesTest, BlockedGetMessageWakesForAPostWithoutPolling) {
  DWORD self = GetCurrentThreadId();
  // std::clock counts processor time, not elapsed time. Sleeping through the 300 ms costs next to
  // nothing, whereas a polling loop would use about 300 ms and break the 100 ms limit.
  std::clock_t before = std::clock();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PostThreadMessageW(self, kSecond, 1, 0);
  });
  MSG m;
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  double cpuMs = 1000.0 * (std::clock() - before) / CLOCKS_PER_SEC;
  poster.join();
  EXPECT_EQ(m.message, kSecond);
  EXPECT_LT(cpuMs, 100.0);
}

TEST_F(ThreadsTest, SuspendedThreadRunsAfterResume) {
  // Static because a lambda converted to a thread function cannot capture; the reset below makes a
  // repeated run start from zero.
  static std::atomic<int> runs{0};
  runs = 0;
  DWORD id = 0;
  HANDLE thread = CreateThread(
      nullptr, 0, [](void*) -> DWORD { return ++runs, 0; }, nullptr, CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  // The timeout is the expected result: 50 ms pass and the thread has still not run.
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_EQ(runs.load(), 0);
  // ResumeThread returns the suspend count from before the call: 1 here, and 0 further down, where
  // the thread has already finished but its handle is still open.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ResumeThread(thread), 0u);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST_F(ThreadsTest, ThreadIdsAreNotReusedAndHandlesAreChecked) {
  DWORD first = 0, second = 0;
  RunThread([&] { first = GetCurrentThreadId(); });
  // The first thread has ended by now, so its id would be free for reuse. It must not come back,
  // or a message posted to an ended thread could reach a stranger.
  RunThread([&] { second = GetCurrentThreadId(); });
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  // Fails at once in spite of INFINITE; a bad handle must not turn into an endless wait.
  EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, INFINITE), WAIT_FAILED);
}

// Lookup threads close their own handle; that must not disturb the thread or the
// resume that started it.
TEST_F(ThreadsTest, ThreadMayCloseItsOwnHandle) {
  static std::atomic<HANDLE> self{nullptr};
  static std::atomic<bool> done{false};
  // Both statics outlive a run, so without this reset a repeated run would pass the final wait
  // before its thread had done anything.
  done = false;
  self = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        while (self == nullptr) std::this_thread::yield();
        CloseHandle(self);
        done = true;
        return 0;
      },
      nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(self.load(), nullptr);
  // The last use of the handle here, as the thread closes it. The test then waits on `done`, and
  // the fixture allows the thread a moment to finish.
  ResumeThread(self);
  while (!done) std::this_thread::yield();
}

// A window timer reaches its window through GetMessageW, one at a time, even when
// the queue never empties; KillTimer stops it and takes back the one still queued.
TEST_F(MessagesTest, WindowTimersArriveAndStop) {
  RecordingWindow window;
  ASSERT_EQ(SetTimer(window.hwnd, 7, 20, nullptr), 7u);
  // A message that keeps reposting itself must not starve the timer.
  window.onMessage = [&](const MSG& m) -> LRESULT {
    if (m.message == kFirst) PostMessageW(window.hwnd, kFirst, 0, 0);
    return 0;
  };
  ASSERT_TRUE(PostMessageW(window.hwnd, kFirst, 0, 0));
  MSG m;
  const ULONGLONG start = GetTickCount64();
  // A starved timer would not block GetMessageW, because kFirst is always queued, so the loop
  // needs its own limit of 5 seconds.
  while (window.Of(WM_TIMER).size() < 3 && GetTickCount64() - start < 5000) {
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    DispatchMessageW(&m);
  }
  ASSERT_EQ(window.Of(WM_TIMER).size(), 3u);
  EXPECT_EQ(window.Of(WM_TIMER)[0].wParam, 7u);
  // Ends the reposting. One kFirst is still queued, and with the handler in place DispatchPending
  // below would never see an empty queue.
  window.onMessage = nullptr;

  // Three periods of 20 ms without pumping, so that a tick is due when the timer is killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(KillTimer(window.hwnd, 7));
  EXPECT_FALSE(KillTimer(window.hwnd, 7));
  size_t timers = window.Of(WM_TIMER).size();
  // Gives the pump a message that must arrive, while the timer count has to stay as it was.
  ASSERT_TRUE(PostMessageW(window.hwnd, kSecond, 0, 0));
  for (const MSG& taken : DispatchPending()) EXPECT_NE(taken.message, WM_TIMER);
  EXPECT_EQ(window.Of(WM_TIMER).size(), timers);
  // Without a window the layer refuses the timer and reports it with an id of 0.
  EXPECT_EQ(SetTimer(nullptr, 1, 10, nullptr), 0u);
}

}  // namespace
