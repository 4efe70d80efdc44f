// Contract of the socket calls: results, Windows error numbers, injected failures.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "loop_helpers.h"
#include "platform/fault_injection.h"
#include "platform/winsock.h"

namespace {

using SocketCallsTest = LoopTest;

// Takes one non-blocking socket through the three outcomes of recv in order: SOCKET_ERROR with
// WSAEWOULDBLOCK while nothing has arrived, then a byte count, then 0 once the peer has closed.
TEST_F(SocketCallsTest, ReceiveReportsDataEndOfStreamAndWouldBlock) {
  LoopbackPair pair;
  RecordingWindow window;
  ASSERT_EQ(WSAAsyncSelect(pair.server, window.hwnd, WM_USER, FD_READ), 0);  // non-blocking
  char buffer[8];
  EXPECT_EQ(win::recv(pair.server, buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_EQ(win::send(pair.client, "hello", 5, 0), 5);
  // A send that returns 5 only means the client's side took the bytes. The server may not have
  // them yet, and a recv made too early would fail with WSAEWOULDBLOCK, so the loop polls until
  // they show.
  unsigned long readable = 0;
  while (readable == 0) ASSERT_EQ(win::ioctlsocket(pair.server, FIONREAD_W, &readable), 0);
  EXPECT_EQ(readable, 5u);
  // The peek copies two bytes but leaves them queued, which is why the next recv still returns all
  // 5 and not 3.
  EXPECT_EQ(win::recv(pair.server, buffer, 2, MSG_PEEK_W), 2);
  EXPECT_EQ(win::recv(pair.server, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);
  pair.CloseClient();
  int result;
  // The close also needs time to arrive, so only WSAEWOULDBLOCK is retried. Another error leaves
  // the loop as SOCKET_ERROR and fails the check for 0.
  do {
    result = win::recv(pair.server, buffer, sizeof buffer, 0);
  } while (result == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK);
  EXPECT_EQ(result, 0);
  DispatchPending();
}

TEST_F(SocketCallsTest, SendAfterShutdownOrToAGonePeerFailsWithoutSignal) {
  LoopbackPair pair;
  ASSERT_EQ(win::shutdown(pair.client, SD_SEND), 0);
  EXPECT_EQ(win::send(pair.client, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);

  pair.CloseClient();
  // The first send may still be taken; the peer's reset then fails the next ones. A
  // SIGPIPE would end the test program here.
  int result = 0;
  // The limit keeps the test finite: if no send fails, result is still 4 after 100 rounds and the
  // check below reports it. The loop stops at the first failure so that WSAGetLastError still
  // belongs to that send.
  for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i) {
    result = win::send(pair.server, "data", 4, 0);
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(SocketCallsTest, ClosedOrUnknownHandlesAreNotSockets) {
  SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  ASSERT_EQ(win::closesocket(s), 0);
  // Stays open until the end of the test. If a handle were just the system's number, the calls on
  // s below could reach this live socket instead of failing.
  SOCKET fresh = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  EXPECT_NE(fresh, s);  // even though the system hands out the same number again

  char buffer[4];
  unsigned long value;
  SOCKADDR_IN address = LoopbackAddress(1);
  int length = sizeof address;
  auto* a = reinterpret_cast<SOCKADDR*>(&address);
  // Wraps every call to the same int result. accept returns a SOCKET, so its INVALID_SOCKET is
  // turned into -1, the value of SOCKET_ERROR.
  std::vector<std::function<int(SOCKET)>> calls = {
      [&](SOCKET h) { return win::closesocket(h); },
      [&](SOCKET h) { return win::bind(h, a, sizeof address); },
      [&](SOCKET h) { return win::listen(h, 1); },
      [&](SOCKET h) { return win::accept(h, nullptr, nullptr) == INVALID_SOCKET ? -1 : 0; },
      [&](SOCKET h) { return win::connect(h, a, sizeof address); },
      [&](SOCKET h) { return win::recv(h, buffer, sizeof buffer, 0); },
      [&](SOCKET h) { return win::send(h, buffer, sizeof buffer, 0); },
      [&](SOCKET h) { return win::shutdown(h, SD_BOTH); },
      [&](SOCKET h) { return win::ioctlsocket(h, FIONREAD_W, &value); },
      [&](SOCKET h) { return win::getsockname(h, a, &length); },
      [&](SOCKET h) { return WSAAsyncSelect(h, nullptr, WM_USER, 0); },
  };
  // Covers a handle that was valid once, the reserved invalid value, and a number that no call
  // here returned.
  for (SOCKET handle : {s, INVALID_SOCKET, SOCKET{12345}}) {
    for (size_t i = 0; i < calls.size(); ++i) {
      // Without this reset, the WSAENOTSOCK of the previous call would satisfy the check even if
      // this call set no error.
      WSASetLastError(0);
      EXPECT_EQ(calls[i](handle), SOCKET_ERROR) << "call " << i;
      EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK) << "call " << i;
    }
  }
  win::closesocket(fresh);
}

TEST_F(SocketCallsTest, BindFailuresCarryWindowsErrors) {
  uint16_t port;
  SOCKET listener = ListenOnLoopback(&port);
  SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  SOCKADDR_IN taken = LoopbackAddress(port);
  EXPECT_EQ(win::bind(s, reinterpret_cast<SOCKADDR*>(&taken), sizeof taken), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  // Port 0 lets the system choose a free port. That this bind succeeds also shows that the refused
  // one above left the socket unbound.
  SOCKADDR_IN any = LoopbackAddress(0);
  ASSERT_EQ(win::bind(s, reinterpret_cast<SOCKADDR*>(&any), sizeof any), 0);
  EXPECT_EQ(win::bind(s, reinterpret_cast<SOCKADDR*>(&any), sizeof any), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);  // already bound
  // The socket is already bound here, yet the short length must give WSAEFAULT and not WSAEINVAL:
  // the length is judged first.
  EXPECT_EQ(win::bind(s, reinterpret_cast<SOCKADDR*>(&any), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(win::socket(99, SOCK_STREAM_W, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  win::closesocket(s);
  win::closesocket(listener);
}

TEST_F(SocketCallsTest, AcceptReportsThePeerInWindowsLayout) {
  uint16_t port;
  SOCKET listener = ListenOnLoopback(&port);
  SOCKET client = ConnectToLoopback(port);
  SOCKADDR_IN peer{};
  // Goes in as the room available and comes back as the size of the address written.
  int length = sizeof peer;
  SOCKET accepted = win::accept(listener, reinterpret_cast<SOCKADDR*>(&peer), &length);
  ASSERT_NE(accepted, INVALID_SOCKET);
  EXPECT_EQ(length, static_cast<int>(sizeof(SOCKADDR_IN)));
  EXPECT_EQ(peer.sin_family, AF_INET_W);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&peer.sin_addr)[0], 127);
  for (SOCKET s : {listener, client, accepted}) win::closesocket(s);
}

// Each run must make exactly one call of the kind named in call, or the injected error would land
// in a different run than the loop expects.
struct InjectedCase {
  SocketCall call;
  std::function<int(LoopbackPair&)> run;  // SOCKET_ERROR on failure
};

// The second call of each kind fails with the injected error; the first goes to the
// system.
TEST_F(SocketCallsTest, InjectedErrorsHitTheNthCall) {
  char buffer[4] = {};
  unsigned long value;
  std::vector<InjectedCase> cases = {
      {SocketCall::Send, [&](LoopbackPair& p) { return win::send(p.client, "ab", 2, 0); }},
      {SocketCall::Recv,
       [&](LoopbackPair& p) {
         // Gives the recv below a byte to read, so it does not wait for data nobody sent. This
         // send is of another kind and does not advance the Recv count.
         win::send(p.client, "a", 1, 0);
         return win::recv(p.server, buffer, 1, 0);
       }},
      {SocketCall::IoctlSocket,
       [&](LoopbackPair& p) { return win::ioctlsocket(p.server, FIONREAD_W, &value); }},
      {SocketCall::Socket,
       [&](LoopbackPair&) {
         SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
         if (s == INVALID_SOCKET) return SOCKET_ERROR;
         win::closesocket(s);
         return 0;
       }},
      {SocketCall::Shutdown, [&](LoopbackPair& p) { return win::shutdown(p.server, SD_RECEIVE); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    LoopbackPair pair;
    // Armed after the pair is built, so that the socket calls needed to connect it are not
    // counted.
    InjectSocketError(cases[i].call, 2, WSAENETDOWN);
    EXPECT_NE(cases[i].run(pair), SOCKET_ERROR) << "case " << i;
    EXPECT_EQ(cases[i].run(pair), SOCKET_ERROR) << "case " << i;
    EXPECT_EQ(WSAGetLastError(), WSAENETDOWN) << "case " << i;
    EXPECT_NE(cases[i].run(pair), SOCKET_ERROR) << "case " << i;  // fired once only
  }
}

// A send that the system takes in part, and then fails, reports what left: a caller
// that goes on from there puts every byte on the wire once.
TEST_F(SocketCallsTest, BytesSentBeforeAFailureAreReportedOnce) {
  LoopbackPair pair;
  std::string data(100, '\0');
  // Gives each position its own value, 0 to 99, so that a lost, repeated or misplaced byte shows
  // in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  // The system takes 10 of the 100 bytes, and the next attempt fails with WSAENOBUFS. The caller
  // must see 10, not SOCKET_ERROR, and goes on at offset 10 with 90 bytes left.
  InjectShortSend(1, 10);
  InjectSocketError(SocketCall::Send, 2, WSAENOBUFS);
  int first = win::send(pair.server, data.data(), static_cast<int>(data.size()), 0);
  EXPECT_EQ(first, 10);
  // The check above does not stop the test, so a failed first send must not turn into an offset of
  // -1.
  int offset = std::max(first, 0);
  // A failed try leaves offset alone and offers the same bytes again; ten tries bound the loop if
  // sending never recovers.
  for (int tries = 0; offset < static_cast<int>(data.size()) && tries < 10; ++tries) {
    int sent = win::send(pair.server, data.data() + offset, static_cast<int>(data.size()) - offset, 0);
    if (sent > 0) offset += sent;
  }
  // Ends the stream, so that the receive loop below gets 0 after the last byte instead of waiting
  // for more.
  pair.CloseServer();
  std::string received;
  char buffer[256];
  for (int n; (n = win::recv(pair.client, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  EXPECT_EQ(received, data);
}

TEST_F(SocketCallsTest, NumericAddressesAndLookupsUseWindowsValues) {
  SOCKADDR_STORAGE storage{};
  int length = sizeof storage;
  auto* address = reinterpret_cast<SOCKADDR*>(&storage);
  ASSERT_EQ(WSAStringToAddressW(u"10.1.2.3", AF_INET_W, nullptr, address, &length), 0);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(storage.ss_family, AF_INET_W);
  EXPECT_EQ(
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<SOCKADDR_IN*>(&storage)->sin_addr)[3], 3);
  // The first call left 16 here, too little for the 28 bytes of an IPv6 address, so the full room
  // is set again.
  length = sizeof storage;
  ASSERT_EQ(WSAStringToAddressW(u"::1", AF_INET6_W, nullptr, address, &length), 0);
  EXPECT_EQ(length, 28);
  EXPECT_EQ(storage.ss_family, AF_INET6_W);
  EXPECT_EQ(
      reinterpret_cast<const uint8_t*>(&reinterpret_cast<SOCKADDR_IN6*>(&storage)->sin6_addr)[15],
      1);
  // A host name is not looked up, a three-part address is not completed, and IPv6 text is refused
  // when AF_INET is asked for.
  for (const char16_t* bad : {u"host.example", u"1.2.3", u"::1"}) {
    length = sizeof storage;
    EXPECT_EQ(WSAStringToAddressW(bad, AF_INET_W, nullptr, address, &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  }

  ADDRINFOA hints{};
  hints.ai_family = AF_INET6_W;
  hints.ai_socktype = SOCK_STREAM_W;
  ADDRINFOA* list = nullptr;
  ASSERT_EQ(win::getaddrinfo("::1", "8080", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, AF_INET6_W);
  EXPECT_EQ(list->ai_addrlen, 28u);
  EXPECT_EQ(list->ai_addr->sa_family, AF_INET6_W);
  // The port is stored in network byte order and has to be converted before it compares equal to
  // 8080.
  EXPECT_EQ(ntohs_w(reinterpret_cast<SOCKADDR_IN6*>(list->ai_addr)->sin6_port), 8080);
  win::freeaddrinfo(list);
  hints.ai_family = AF_INET_W;
  // The family in the hints is binding: an IPv6 literal asked for as AF_INET is an error, not a
  // converted address.
  EXPECT_NE(win::getaddrinfo("::1", "8080", &hints, &list), 0);
}

}  // namespace
