// Contract of WSAAsyncSelect: which socket events arrive as messages, and when.
#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>

#include "loop_helpers.h"
#include "platform/fault_injection.h"
#include "platform/winsock.h"

namespace {

constexpr UINT kNotify = WM_USER + 100;
constexpr UINT kRepost = WM_USER + 101;

class SocketEventsTest : public LoopTest {
 protected:
  SocketEvents Events(SOCKET s) const { return EventsOf(window, kNotify, s); }
  bool WaitFor(SOCKET s, long event, int count) {
    return PumpUntil([&] { return Events(s).Count(event) >= count; });
  }
  // A few rounds of collecting, to give an unwanted event the chance to show.
  void Settle() {
    for (int i = 0; i < 5; ++i) {
      DispatchPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void Select(SOCKET s, long mask) { ASSERT_EQ(WSAAsyncSelect(s, window.hwnd, kNotify, mask), 0); }
  // Waits, without taking messages, until `count` bytes wait on `s`; returns how many do.
  unsigned long WaitForBytes(SOCKET s, unsigned long count) {
    unsigned long readable = 0;
    for (int i = 0; i < 3000 && readable < count; ++i) {
      if (win::ioctlsocket(s, FIONREAD_W, &readable) != 0) return 0;
      if (readable < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return readable;
  }

  RecordingWindow window;
};

TEST_F(SocketEventsTest, AcceptIsReportedOncePerAccept) {
  uint16_t port;
  SOCKET listener = ListenOnLoopback(&port);
  Select(listener, FD_ACCEPT);
  SOCKET first = ConnectToLoopback(port), second = ConnectToLoopback(port);
  ASSERT_TRUE(WaitFor(listener, FD_ACCEPT, 1));
  Settle();
  EXPECT_EQ(Events(listener).Count(FD_ACCEPT), 1);  // two wait, one event

  SOCKET accepted[2];
  accepted[0] = win::accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted[0], INVALID_SOCKET);
  ASSERT_TRUE(WaitFor(listener, FD_ACCEPT, 2));  // the second still waits
  accepted[1] = win::accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted[1], INVALID_SOCKET);
  Settle();
  EXPECT_EQ(Events(listener).Count(FD_ACCEPT), 2);
  EXPECT_EQ(win::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  for (SOCKET s : {listener, first, second, accepted[0], accepted[1]}) win::closesocket(s);
}

TEST_F(SocketEventsTest, WriteIsReportedAfterAcceptAndAfterASendThatWouldBlock) {
  LoopbackPair pair;
  Select(pair.server, FD_READ | FD_WRITE | FD_CLOSE);
  ASSERT_TRUE(WaitFor(pair.server, FD_WRITE, 1));

  // Fill both buffers while the client reads nothing.
  std::vector<char> chunk(1 << 16, 'x');
  size_t sent = 0;
  for (;;) {
    int n = win::send(pair.server, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (n == SOCKET_ERROR) break;
    sent += n;
  }
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  Settle();
  EXPECT_EQ(Events(pair.server).Count(FD_WRITE), 1);

  for (size_t got = 0; got < sent;) {
    int n = win::recv(pair.client, chunk.data(), static_cast<int>(chunk.size()), 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_TRUE(WaitFor(pair.server, FD_WRITE, 2));
  Settle();
  EXPECT_EQ(Events(pair.server).Count(FD_WRITE), 2);
}

// A selection of a socket whose buffer is full may tell FD_WRITE at once or not (here
// it does, rather than watch for it; Windows looks first): either way, the send that
// finds no room makes the next FD_WRITE come once there is room.
TEST_F(SocketEventsTest, SelectionOfAFullSocketStillReportsRoomOnceItComes) {
  LoopbackPair pair;
  Select(pair.server, FD_READ | FD_WRITE | FD_CLOSE);
  ASSERT_TRUE(WaitFor(pair.server, FD_WRITE, 1));
  std::vector<char> chunk(1 << 16, 'x');
  size_t sent = 0;
  for (int n; (n = win::send(pair.server, chunk.data(), static_cast<int>(chunk.size()), 0)) > 0;)
    sent += n;

  Select(pair.server, FD_READ | FD_WRITE | FD_CLOSE);
  EXPECT_EQ(win::send(pair.server, chunk.data(), static_cast<int>(chunk.size()), 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  Settle();
  int told = Events(pair.server).Count(FD_WRITE);
  for (size_t got = 0; got < sent;) {
    int n = win::recv(pair.client, chunk.data(), static_cast<int>(chunk.size()), 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_TRUE(WaitFor(pair.server, FD_WRITE, told + 1));
}

TEST_F(SocketEventsTest, ReadIsReportedAgainOnlyAfterAReceive) {
  LoopbackPair pair;
  Select(pair.server, FD_READ | FD_CLOSE);
  char buffer[16];
  ASSERT_EQ(win::send(pair.client, "ab", 2, 0), 2);
  ASSERT_TRUE(WaitFor(pair.server, FD_READ, 1));
  ASSERT_EQ(win::send(pair.client, "c", 1, 0), 1);
  Settle();
  EXPECT_EQ(Events(pair.server).Count(FD_READ), 1);  // more bytes, no receive yet

  ASSERT_EQ(win::recv(pair.server, buffer, 1, 0), 1);
  EXPECT_TRUE(WaitFor(pair.server, FD_READ, 2));  // bytes remain after the receive
  ASSERT_EQ(win::recv(pair.server, buffer, sizeof buffer, 0), 2);
  Settle();
  EXPECT_EQ(Events(pair.server).Count(FD_READ), 2);  // nothing left to report

  ASSERT_EQ(win::send(pair.client, "d", 1, 0), 1);
  EXPECT_TRUE(WaitFor(pair.server, FD_READ, 3));
  EXPECT_EQ(Events(pair.server).ErrorOf(FD_READ), 0);
}

// Windows posts FD_CLOSE only once the bytes before it have been read; the layer may
// post it earlier. Reading first holds on both.
TEST_F(SocketEventsTest, OrderlyCloseIsReportedOnceWithoutErrorAfterTheData) {
  LoopbackPair pair;
  Select(pair.server, FD_READ | FD_CLOSE);
  ASSERT_EQ(win::send(pair.client, "xyz", 3, 0), 3);
  pair.CloseClient();
  ASSERT_TRUE(WaitFor(pair.server, FD_READ, 1));
  char buffer[8];
  EXPECT_EQ(WaitForBytes(pair.server, 3), 3u);
  EXPECT_EQ(win::recv(pair.server, buffer, sizeof buffer, 0), 3);
  ASSERT_TRUE(WaitFor(pair.server, FD_CLOSE, 1));
  EXPECT_EQ(win::recv(pair.server, buffer, sizeof buffer, 0), 0);
  Settle();
  SocketEvents events = Events(pair.server);
  EXPECT_EQ(events.events, (std::vector<int>{FD_READ, FD_CLOSE}));
  EXPECT_EQ(events.ErrorOf(FD_CLOSE), 0);
}

// The hang-up of a local SD_RECEIVE ends nothing on the wire: bytes the peer sends
// afterwards still arrive and are counted.
TEST_F(SocketEventsTest, BytesAfterALocalReceiveShutdownAreCounted) {
  LoopbackPair pair;
  Select(pair.server, FD_READ | FD_CLOSE);
  ASSERT_EQ(win::shutdown(pair.server, SD_RECEIVE), 0);
  ASSERT_TRUE(WaitFor(pair.server, FD_CLOSE, 1));
  ASSERT_EQ(win::send(pair.client, "abc", 3, 0), 3);
  EXPECT_EQ(WaitForBytes(pair.server, 3), 3u);
}

TEST_F(SocketEventsTest, ResetIsReportedOnceWithTheError) {
  LoopbackPair pair;
  Select(pair.server, FD_READ | FD_WRITE | FD_CLOSE);
  ASSERT_EQ(win::send(pair.server, "unread", 6, 0), 6);
  unsigned long waiting = 0;
  while (waiting == 0) win::ioctlsocket(pair.client, FIONREAD_W, &waiting);
  pair.CloseClient();  // closing with unread bytes resets the connection
  ASSERT_TRUE(WaitFor(pair.server, FD_CLOSE, 1));
  Settle();
  EXPECT_EQ(Events(pair.server).Count(FD_CLOSE), 1);
  EXPECT_EQ(Events(pair.server).ErrorOf(FD_CLOSE), WSAECONNRESET);
  EXPECT_EQ(Events(pair.server).Count(FD_READ), 0);
}

// A peer that ends its sending side and then resets the connection (it closes with
// bytes unread) is gone: the reset comes as a second close, with its error, though
// nothing was being read or sent. An orderly end of both sides adds nothing.
TEST_F(SocketEventsTest, ResetAfterAnOrderlyCloseIsReportedAsAClose) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "orderly");
    LoopbackPair pair;
    Select(pair.server, FD_READ | FD_WRITE | FD_CLOSE);
    ASSERT_TRUE(WaitFor(pair.server, FD_WRITE, 1));
    ASSERT_EQ(win::shutdown(pair.client, SD_SEND), 0);
    ASSERT_TRUE(WaitFor(pair.server, FD_CLOSE, 1));
    EXPECT_EQ(Events(pair.server).ErrorOf(FD_CLOSE), 0);
    if (reset) {
      ASSERT_EQ(win::send(pair.server, "unread", 6, 0), 6);
      EXPECT_EQ(WaitForBytes(pair.client, 6), 6u);
    } else {
      ASSERT_EQ(win::shutdown(pair.server, SD_SEND), 0);
    }
    pair.CloseClient();
    if (reset) {
      ASSERT_TRUE(WaitFor(pair.server, FD_CLOSE, 2));
    }
    Settle();
    SocketEvents events = Events(pair.server);
    const std::vector<int> expected = reset ? std::vector<int>{FD_WRITE, FD_CLOSE, FD_CLOSE}
                                            : std::vector<int>{FD_WRITE, FD_CLOSE};
    EXPECT_EQ(events.events, expected);
    if (reset) {
      EXPECT_EQ(events.errors.back(), WSAECONNRESET);
    }
  }
}

TEST_F(SocketEventsTest, ClosedSocketNeverReportsAgainEvenWhenItsNumberIsReused) {
  uint16_t port;
  SOCKET listener = ListenOnLoopback(&port);
  SOCKET oldClient = ConnectToLoopback(port);
  SOCKET old = win::accept(listener, nullptr, nullptr);
  Select(old, FD_READ | FD_CLOSE);
  ASSERT_EQ(win::send(oldClient, "x", 1, 0), 1);
  MSG m;
  // Queued, not yet taken.
  while (!PeekMessageW(&m, window.hwnd, kNotify, kNotify, PM_NOREMOVE)) {
    std::this_thread::yield();
  }
  win::closesocket(old);
  win::closesocket(oldClient);

  SOCKET newClient = ConnectToLoopback(port);
  SOCKET reused = win::accept(listener, nullptr, nullptr);
  EXPECT_NE(reused, old);
  Select(reused, FD_READ | FD_CLOSE);
  ASSERT_EQ(win::send(newClient, "y", 1, 0), 1);
  win::closesocket(newClient);
  ASSERT_TRUE(WaitFor(reused, FD_CLOSE, 1));
  Settle();
  EXPECT_TRUE(Events(old).events.empty());
  EXPECT_EQ(Events(reused).events, (std::vector<int>{FD_READ, FD_CLOSE}));
  win::closesocket(reused);
  win::closesocket(listener);
}

// A filtered PeekMessageW collects a socket's event only for the message the socket
// reports to now.
TEST_F(SocketEventsTest, FilteredPeekFindsTheEventOfTheCurrentSelection) {
  LoopbackPair pair;
  Select(pair.server, FD_READ);
  ASSERT_EQ(WSAAsyncSelect(pair.server, window.hwnd, kRepost, FD_READ), 0);
  ASSERT_EQ(win::send(pair.client, "x", 1, 0), 1);
  MSG m;
  bool found = false;
  for (int i = 0; i < 3000 && !found; ++i) {
    found = PeekMessageW(&m, window.hwnd, kRepost, kRepost, PM_REMOVE);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(WSAGETSELECTEVENT(m.lParam), FD_READ);
  EXPECT_FALSE(PeekMessageW(&m, window.hwnd, kNotify, kNotify, PM_NOREMOVE));
}

struct ConnectCase {
  bool listening;
  int error;
  std::vector<int> events;
};
void PrintTo(const ConnectCase& c, std::ostream* out) {
  *out << (c.listening ? "listening" : "closed");
}

class ConnectEventsTest : public SocketEventsTest,
                          public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectEventsTest, ConnectReportsItsResultOnce) {
  uint16_t port;
  SOCKET listener = ListenOnLoopback(&port);
  if (!GetParam().listening) win::closesocket(listener);  // nobody listens there now
  SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  Select(s, FD_ALL_EVENTS);
  SOCKADDR_IN address = LoopbackAddress(port);
  int result = win::connect(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address);
  if (result != 0) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  ASSERT_TRUE(WaitFor(s, FD_CONNECT, 1));
  Settle();
  EXPECT_EQ(Events(s).events, GetParam().events);
  EXPECT_EQ(Events(s).ErrorOf(FD_CONNECT), GetParam().error);
  win::closesocket(s);
  if (GetParam().listening) win::closesocket(listener);
}

INSTANTIATE_TEST_SUITE_P(Results, ConnectEventsTest,
                         ::testing::Values(ConnectCase{true, 0, {FD_CONNECT, FD_WRITE}},
                                           ConnectCase{false, WSAECONNREFUSED, {FD_CONNECT}}),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) {
                           return info.param.listening ? "Accepted" : "Refused";
                         });

struct AcceptFailure {
  int error;
  bool waitsForAClose;
};
void PrintTo(const AcceptFailure& c, std::ostream* out) { *out << "error " << c.error; }

class AcceptFailureTest : public SocketEventsTest,
                          public ::testing::WithParamInterface<AcceptFailure> {};

// Out of descriptors, the listener must not be reported again and again while the
// connection waits (it would spin), but must come back once a socket is closed.
TEST_P(AcceptFailureTest, FailedAcceptReportsAgainWhenItCanSucceed) {
  uint16_t port;
  SOCKET listener = ListenOnLoopback(&port);
  Select(listener, FD_ACCEPT);
  SOCKET client = ConnectToLoopback(port);
  ASSERT_TRUE(WaitFor(listener, FD_ACCEPT, 1));
  InjectSocketError(SocketCall::Accept, 1, GetParam().error);
  EXPECT_EQ(win::accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), GetParam().error);
  if (GetParam().waitsForAClose) {
    Settle();
    EXPECT_EQ(Events(listener).Count(FD_ACCEPT), 1);
    win::closesocket(win::socket(AF_INET_W, SOCK_STREAM_W, 0));
  }
  ASSERT_TRUE(WaitFor(listener, FD_ACCEPT, 2));
  SOCKET accepted = win::accept(listener, nullptr, nullptr);
  EXPECT_NE(accepted, INVALID_SOCKET);
  Settle();
  EXPECT_EQ(Events(listener).Count(FD_ACCEPT), 2);
  for (SOCKET s : {listener, client, accepted}) win::closesocket(s);
}

INSTANTIATE_TEST_SUITE_P(Errors, AcceptFailureTest,
                         ::testing::Values(AcceptFailure{WSAEMFILE, true},
                                           AcceptFailure{WSAENOBUFS, true},
                                           AcceptFailure{WSAECONNABORTED, false}),
                         [](const ::testing::TestParamInfo<AcceptFailure>& info) {
                           return "Error" + std::to_string(info.param.error);
                         });

TEST_F(SocketEventsTest, ShortSendReenablesWrite) {
  LoopbackPair pair;
  Select(pair.server, FD_WRITE);
  ASSERT_TRUE(WaitFor(pair.server, FD_WRITE, 1));
  InjectShortSend(1, 3);
  EXPECT_EQ(win::send(pair.server, "0123456789", 10, 0), 3);
  EXPECT_TRUE(WaitFor(pair.server, FD_WRITE, 2));
  char buffer[16];
  EXPECT_EQ(win::recv(pair.client, buffer, sizeof buffer, 0), 3);
}

TEST_F(SocketEventsTest, EventsOutsideTheMaskAreNotReported) {
  LoopbackPair pair;
  Select(pair.server, FD_CLOSE);
  ASSERT_EQ(win::send(pair.client, "x", 1, 0), 1);
  pair.CloseClient();
  ASSERT_EQ(WaitForBytes(pair.server, 1), 1u);
  Settle();  // the chance for an unwanted FD_READ
  char byte;
  ASSERT_EQ(win::recv(pair.server, &byte, 1, 0), 1);  // FD_CLOSE follows the bytes
  ASSERT_TRUE(WaitFor(pair.server, FD_CLOSE, 1));
  Settle();
  EXPECT_EQ(Events(pair.server).events, (std::vector<int>{FD_CLOSE}));
}

// GetMessageW blocks for a socket event without using the processor.
TEST_F(SocketEventsTest, BlockedGetMessageWakesForASocketEvent) {
  uint16_t port;
  SOCKET listener = ListenOnLoopback(&port);
  Select(listener, FD_ACCEPT);
  SOCKET client = INVALID_SOCKET;
  std::clock_t before = std::clock();
  std::thread connector([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client = ConnectToLoopback(port);
  });
  MSG m;
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  double cpuMs = 1000.0 * (std::clock() - before) / CLOCKS_PER_SEC;
  connector.join();
  EXPECT_EQ(m.message, kNotify);
  EXPECT_EQ(WSAGETSELECTEVENT(m.lParam), FD_ACCEPT);
  EXPECT_LT(cpuMs, 100.0);
  win::closesocket(client);
  win::closesocket(listener);
}

// Once the events of a connection are taken, nothing it no longer waits for (here:
// writability after FD_WRITE) may keep waking a blocked GetMessageW.
TEST_F(SocketEventsTest, BlockedGetMessageStaysAsleepAfterAConnectionsEventsAreTaken) {
  LoopbackPair pair;
  Select(pair.server, FD_READ | FD_WRITE | FD_CLOSE);
  ASSERT_TRUE(WaitFor(pair.server, FD_WRITE, 1));
  std::clock_t before = std::clock();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    win::send(pair.client, "y", 1, 0);
  });
  MSG m;
  ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
  double cpuMs = 1000.0 * (std::clock() - before) / CLOCKS_PER_SEC;
  sender.join();
  DispatchMessageW(&m);
  EXPECT_EQ(WSAGETSELECTEVENT(m.lParam), FD_READ);
  EXPECT_LT(cpuMs, 50.0);  // asleep it is a few system calls; awake, most of the 500 ms
  EXPECT_EQ(Events(pair.server).events, (std::vector<int>{FD_WRITE, FD_READ}));
  char buffer[4];
  ASSERT_EQ(win::recv(pair.server, buffer, sizeof buffer, 0), 1);
}

// A message that reposts itself at once must not keep socket events waiting.
TEST_F(SocketEventsTest, RepostingMessageDoesNotStarveSockets) {
  LoopbackPair pair;
  Select(pair.server, FD_READ);
  bool reposting = true;
  window.onMessage = [&](const MSG& m) -> LRESULT {
    if (m.message == kRepost && reposting) PostMessageW(m.hwnd, kRepost, 0, 0);
    return 0;
  };
  PostMessageW(window.hwnd, kRepost, 0, 0);
  ASSERT_EQ(win::send(pair.client, "x", 1, 0), 1);
  bool seen = false;
  for (int i = 0; i < 10000 && !seen; ++i) {
    MSG m;
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    DispatchMessageW(&m);
    seen = m.message == kNotify;
  }
  EXPECT_TRUE(seen);
  reposting = false;
  DispatchPending();
}

}  // namespace
