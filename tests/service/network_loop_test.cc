// The network thread's message loop keeps the time limits under load.
#include <gtest/gtest.h>

#include "http/http_limits.h"
#include "http/http_listener.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/winsock.h"
#include "service/network_thread.h"

namespace {

constexpr char16_t kStormClass[] = u"qor.test.storm";
constexpr UINT kStormMessage = WM_USER + 7;
constexpr ULONGLONG kGiveUpMs = 5000;

// A window that posts itself a message whenever it handles one, so the queue never
// empties, until the listener has ended the connection it accepted or the time is up.
struct Storm {
  CAsyncHttpListener* listener;
  ULONGLONG start;
  bool accepted = false;
  ULONGLONG endedAfter = 0;  // ms from the start; 0 while the connection lives
};

LRESULT StormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* storm = reinterpret_cast<Storm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (storm == nullptr || message != kStormMessage)
    return DefWindowProcW(window, message, wParam, lParam);
  ULONGLONG elapsed = GetTickCount64() - storm->start;
  int connections = storm->listener->GetConnectionCount();
  storm->accepted = storm->accepted || connections > 0;
  if (storm->accepted && connections == 0) storm->endedAfter = elapsed;
  if (storm->endedAfter != 0 || elapsed > kGiveUpMs)
    PostMessageW(nullptr, WM_QUIT, 0, 0);
  else
    PostMessageW(window, kStormMessage, 0, 0);
  return 0;
}

// A client whose header block never ends is closed at its limit while messages keep
// coming, not only once they stop.
TEST(NetworkLoopTest, SteadyMessagesDoNotHoldTheTimeLimitsOff) {
  HttpLimits limits;
  limits.headerTimeMs = 100;
  CAsyncHttpListener listener(nullptr, limits);
  ASSERT_TRUE(listener.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  ASSERT_TRUE(listener.Listen(5));
  SOCKADDR_IN address{};
  int length = sizeof address;
  ASSERT_EQ(win::getsockname(listener.GetSocketHandle(), reinterpret_cast<SOCKADDR*>(&address),
                             &length),
            0);
  address.sin_addr = IN_ADDR_W{{127, 0, 0, 1}};
  SOCKET client = win::socket(AF_INET_W, SOCK_STREAM_W, IPPROTO_TCP_W);
  ASSERT_EQ(win::connect(client, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
  const char kTrickle[] = "GET / HTTP/1.1\r\n";
  ASSERT_EQ(win::send(client, kTrickle, sizeof kTrickle - 1, 0), int{sizeof kTrickle - 1});

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = StormProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kStormClass;
  RegisterClassExW(&windowClass);
  HWND window = CreateWindowExW(0, kStormClass, kStormClass, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                windowClass.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  Storm storm{&listener, GetTickCount64()};
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<intptr_t>(&storm));
  PostMessageW(window, kStormMessage, 0, 0);
  RunMessageLoop(&listener);
  DestroyWindow(window);

  EXPECT_TRUE(storm.accepted);
  EXPECT_NE(storm.endedAfter, 0u) << "still open after " << kGiveUpMs << " ms";
  if (storm.endedAfter != 0) {
    char byte;
    EXPECT_EQ(win::recv(client, &byte, 1, 0), 0);  // the server's orderly close
  }
  win::closesocket(client);
}

}  // namespace
