// CAsyncSocketEx over real loopback connections.
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "platform/fault_injection.h"
#include "socket_helpers.h"

namespace {

using CloseTest = NetTest;
using CreateTest = NetTest;
using ThreadDataTest = NetTest;
using ConnectionTest = ListenerTest;

// Takes both paths through Close: without a handle it leaves the state alone, with one it also
// gives up the slot and resets state and family.
TEST_F(CloseTest, CloseTwiceOrOnAFreshObjectIsHarmless) {
  Recorder fresh;
  fresh.Close(1);
  fresh.Close(1);
  EXPECT_EQ(fresh.GetState(), SocketState::None);
  EXPECT_EQ(fresh.GetSlotIndex(), -1);
  EXPECT_EQ(fresh.ThreadData(), nullptr);

  // Without a handle the state stays what it was.
  fresh.SetState(SocketState::Aborted);
  fresh.Close(1);
  EXPECT_EQ(fresh.GetState(), SocketState::Aborted);

  Recorder listening;
  // Port 0 lets the system pick a free port, so the test cannot collide with one already in use.
  ASSERT_TRUE(listening.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  ASSERT_TRUE(listening.Listen(5));
  listening.Close(1);
  EXPECT_EQ(listening.GetState(), SocketState::None);
  EXPECT_EQ(listening.GetSocketHandle(), INVALID_SOCKET);
  EXPECT_EQ(listening.GetSlotIndex(), -1);
  EXPECT_EQ(listening.GetFamily(), 0);
  EXPECT_NE(listening.ThreadData(), nullptr);  // attached until destroyed
  listening.Close(1);
  EXPECT_EQ(listening.GetState(), SocketState::None);
  // The checks above would also pass if the object merely forgot its handle; the count shows that
  // the socket itself is gone.
  EXPECT_EQ(OpenSocketCount(), 0u);
}

struct BindCase {
  const char16_t* address;
  bool recorded;
  uint8_t firstByte;  // of the address the socket is bound to
};
// googletest finds this overload through the argument's namespace and uses it in failure messages.
// Without the cast to int the byte would be printed as a character.
void PrintTo(const BindCase& c, std::ostream* out) { *out << "bound to " << int(c.firstByte); }

class CreateBindTest : public NetTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(CreateBindTest, CreateBindsToTheGivenAddressOrToAny) {
  Recorder socket;
  ASSERT_TRUE(socket.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, GetParam().address, AF_INET_W));
  EXPECT_EQ(socket.GetState(), SocketState::Unconnected);
  EXPECT_EQ(socket.GetFamily(), AF_INET_W);
  EXPECT_EQ(socket.BindAddress() != nullptr, GetParam().recorded);
  SOCKADDR_IN bound{};
  int length = sizeof bound;
  ASSERT_EQ(
      win::getsockname(socket.GetSocketHandle(), reinterpret_cast<SOCKADDR*>(&bound), &length), 0);
  // The address is stored in network byte order, so its first byte in memory is the leading number
  // of the dotted form, whatever the machine's own byte order.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&bound.sin_addr)[0], GetParam().firstByte);
  EXPECT_NE(bound.sin_port, 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, CreateBindTest,
                         ::testing::Values(BindCase{nullptr, false, 0}, BindCase{u"", false, 0},
                                           BindCase{u"127.0.0.1", true, 127}),
                         [](const ::testing::TestParamInfo<BindCase>& info) {
                           // The names go by position, so they must follow the order of the values
                           // above. googletest needs them unique and made of letters and digits.
                           return std::string(info.index == 0   ? "Null"
                                              : info.index == 1 ? "Empty"
                                                                : "Loopback");
                         });

// What the service does for its listener: Create binds, the second Bind fails and
// changes nothing.
TEST_F(CreateTest, SecondBindToTheSamePortFailsAndKeepsTheBinding) {
  Recorder socket;
  ASSERT_TRUE(socket.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  uint16_t port = LocalPort(socket.GetSocketHandle());
  // Asks for the port the socket already holds, so the failure comes from binding twice and not
  // from another socket. The empty address leaves BindAddress null, as it does in Create.
  EXPECT_FALSE(socket.Bind(port, u""));
  EXPECT_EQ(socket.BindPort(), port);  // recorded all the same
  EXPECT_EQ(socket.BindAddress(), nullptr);
  SOCKADDR_IN bound{};
  int length = sizeof bound;
  win::getsockname(socket.GetSocketHandle(), reinterpret_cast<SOCKADDR*>(&bound), &length);
  // Read back through getsockname, so this compares the platform's binding and not the object's
  // own record, which the failed Bind has written to.
  EXPECT_EQ(ntohs_w(bound.sin_port), port);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&bound.sin_addr)[0], 0);
  EXPECT_TRUE(socket.Listen(5));
  EXPECT_EQ(socket.GetState(), SocketState::Listening);
}

// The second Create passes FD_READ where the first passed FD_ALL_EVENTS, so that a changed mask
// can be told from an untouched one. Handle and state must survive, since the first socket is
// still in use.
TEST_F(CreateTest, CreateOnAnObjectWithAHandleFailsWithAlready) {
  Recorder socket;
  ASSERT_TRUE(socket.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  SOCKET handle = socket.GetSocketHandle();
  EXPECT_FALSE(socket.Create(0, SOCK_STREAM_W, FD_READ, nullptr, AF_INET_W));
  EXPECT_EQ(WSAGetLastError(), WSAEALREADY);
  EXPECT_EQ(socket.EventMask(), FD_READ);  // the one thing that changes
  EXPECT_EQ(socket.GetSocketHandle(), handle);
  EXPECT_EQ(socket.GetState(), SocketState::Unconnected);
}

// Create can fail after the socket exists, at the bind, or while making the socket. After a failed
// bind the new handle has to be closed, and that cleanup must not replace the error the caller
// reads with WSAGetLastError.
TEST_F(CreateTest, FailedCreateClosesAgainAndKeepsThePlatformError) {
  Recorder taken;
  ASSERT_TRUE(taken.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, u"127.0.0.1", AF_INET_W));
  ASSERT_TRUE(taken.Listen(5));
  Recorder socket;
  EXPECT_FALSE(socket.Create(LocalPort(taken.GetSocketHandle()), SOCK_STREAM_W, FD_ALL_EVENTS,
                             u"127.0.0.1", AF_INET_W));
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(socket.GetSocketHandle(), INVALID_SOCKET);
  EXPECT_EQ(socket.GetSlotIndex(), -1);
  EXPECT_EQ(socket.GetState(), SocketState::None);

  // Here the socket call itself fails, so there is no handle to close. Reusing the same object
  // shows that the earlier failure left it ready for another Create.
  InjectSocketError(SocketCall::Socket, 1, WSAEMFILE);
  EXPECT_FALSE(socket.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
}

// With no family chosen there is nothing to open yet, so Create succeeds and keeps port, address
// and mask. Nothing is bound, so the fixed port 4000 cannot clash with one in use.
TEST_F(CreateTest, FamilyZeroRecordsTheSettingsWithoutAHandle) {
  Recorder socket;
  ASSERT_TRUE(socket.Create(4000, SOCK_STREAM_W, FD_READ | FD_CONNECT, u"::1", AF_UNSPEC_W));
  EXPECT_NE(socket.ThreadData(), nullptr);
  EXPECT_EQ(socket.GetSocketHandle(), INVALID_SOCKET);
  EXPECT_EQ(socket.BindPort(), 4000);
  ASSERT_NE(socket.BindAddress(), nullptr);
  EXPECT_EQ(*socket.BindAddress(), u"::1");
  EXPECT_EQ(socket.EventMask(), FD_READ | FD_CONNECT);
}

TEST_F(ConnectionTest, AcceptedConnectionIsConnectedWithFamily2) {
  SOCKET client;
  Recorder& connection = AcceptClient(&client);
  EXPECT_EQ(listener->calls, (std::vector<Call>{{'A', 0}}));
  EXPECT_EQ(connection.GetFamily(), AF_INET_W);
  EXPECT_EQ(connection.GetState(), SocketState::Connected);
  EXPECT_NE(connection.GetSocketHandle(), INVALID_SOCKET);
  EXPECT_NE(connection.GetSlotIndex(), -1);
  // Objects of one thread share a window, and the slot index is what tells their messages apart,
  // so no two live objects may have the same one.
  EXPECT_NE(connection.GetSlotIndex(), listener->GetSlotIndex());
  EXPECT_EQ(connection.Window(), listener->Window());  // one window per thread
  EXPECT_EQ(listener->GetState(), SocketState::Listening);
  // Notifications arrive as window messages, so the call appears only once the queue is pumped.
  ASSERT_TRUE(PumpUntil([&] { return !connection.calls.empty(); }));
  EXPECT_EQ(connection.calls, (std::vector<Call>{{'S', 0}}));  // FD_WRITE after accept
}

// The listening socket does not block, so an empty backlog gives WSAEWOULDBLOCK. The target must
// not be attached to the thread or given a slot before a connection really exists.
TEST_F(ConnectionTest, AcceptWithNothingWaitingLeavesTheTargetAsItWas) {
  Recorder target;
  EXPECT_FALSE(listener->Accept(target, nullptr, nullptr));
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_EQ(target.ThreadData(), nullptr);
  EXPECT_EQ(target.GetSlotIndex(), -1);
  EXPECT_EQ(target.GetState(), SocketState::None);
}

// Receive has three kinds of result here: SOCKET_ERROR with WSAEWOULDBLOCK while nothing has come,
// 4 for "ping", and 0 once the client has ended its stream.
TEST_F(ConnectionTest, ReceiveReportsDataEndOfStreamAndWouldBlock) {
  SOCKET client;
  Recorder& connection = AcceptClient(&client);
  char buffer[16];
  EXPECT_EQ(connection.Receive(buffer, sizeof buffer, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  ASSERT_EQ(win::send(client, "ping", 4, 0), 4);
  ASSERT_TRUE(PumpUntil([&] { return connection.calls.back() == Call{'R', 0}; }));
  EXPECT_EQ(connection.Receive(buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(connection.Send("pong", 4, 0), 4);
  EXPECT_EQ(win::recv(client, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::memcmp(buffer, "pong", 4), 0);

  // Ends only the client's sending direction. That is an orderly end, so the close carries error 0
  // and the state becomes Closed, not Aborted.
  win::shutdown(client, SD_SEND);
  ASSERT_TRUE(PumpUntil([&] { return connection.calls.back() == Call{'C', 0}; }));
  EXPECT_EQ(connection.GetState(), SocketState::Closed);
  // The handle stays open after OnClose until Close is called, so Receive can still report the end
  // of the stream.
  EXPECT_EQ(connection.Receive(buffer, sizeof buffer, 0), 0);
}

TEST_F(ConnectionTest, ResetEndsInAbortedWithTheError) {
  SOCKET client;
  Recorder& connection = AcceptClient(&client);
  ASSERT_EQ(connection.Send("unread", 6, 0), 6);
  // Waits until the six bytes have reached the client. If it closed before they arrived, there
  // would be no unread data to force the reset.
  unsigned long waiting = 0;
  while (waiting == 0) win::ioctlsocket(client, FIONREAD_W, &waiting);
  win::closesocket(client);  // with unread bytes: a reset
  // The handle was closed just above, so it must not stay in the list to be used again.
  clients.clear();
  ASSERT_TRUE(PumpUntil([&] { return connection.calls.back().kind == 'C'; }));
  EXPECT_EQ(connection.calls.back().error, WSAECONNRESET);
  EXPECT_EQ(connection.GetState(), SocketState::Aborted);
}

TEST_F(ConnectionTest, NoNotificationAfterCloseAlthoughOneWasQueued) {
  SOCKET client;
  Recorder& connection = AcceptClient(&client);
  ASSERT_TRUE(PumpUntil([&] { return !connection.calls.empty(); }));  // the FD_WRITE
  connection.calls.clear();
  ASSERT_EQ(win::send(client, "x", 1, 0), 1);
  MSG m;
  HWND window = connection.Window()->hwnd;
  // The id serves as both ends of the filter, so only this object's messages count. PM_NOREMOVE
  // leaves the message queued and the loop does not dispatch it, so a notification is certainly
  // waiting when Close runs.
  UINT id = connection.NotifyId();
  while (!PeekMessageW(&m, window, id, id, PM_NOREMOVE)) std::this_thread::yield();
  // Also a message of the window's own, as the held-back close posts.
  PostMessageW(window, id, connection.GetSocketHandle(), WSAMAKESELECTREPLY(FD_CLOSE, 0));
  connection.Close(1);
  EXPECT_EQ(connection.GetState(), SocketState::None);
  Settle();
  EXPECT_TRUE(connection.calls.empty());
}

// The object reads one byte per notification. The close waits behind the unread bytes:
// OnReceive(WSAESHUTDOWN) until they are read, plain read events meanwhile dropped,
// then OnClose.
TEST_F(ConnectionTest, CloseWhileBytesAreUnreadIsHeldBack) {
  // The hooks are set while the connection is being accepted, so they are in place before its
  // first notification.
  listener->prepare = [](Recorder& connection) {
    connection.after = [](Recorder& self, const Call& call) {
      char byte;
      if (call.kind == 'R') self.Receive(&byte, 1, 0);
      // A read event amid the held-back close is dropped.
      if (call == Call{'R', WSAESHUTDOWN} && self.calls.size() == 2) {
        // Posted once, at the second recorded call, while one byte is still unread. If it were not
        // dropped, a further {'R', 0} would show up in the list compared below.
        PostMessageW(self.Window()->hwnd, self.NotifyId(), self.GetSocketHandle(),
                     WSAMAKESELECTREPLY(FD_READ, 0));
      }
    };
  };
  SOCKET client = ConnectClient(port);
  clients.push_back(client);
  ASSERT_TRUE(PumpUntil([&] { return listener->accepted.size() == 1; }));
  Recorder& connection = *listener->accepted[0];
  // Leaves out FD_WRITE, so that only reads and the close can enter the recorded calls.
  ASSERT_TRUE(connection.AsyncSelect(FD_READ | FD_CLOSE));
  connection.calls.clear();  // an FD_WRITE from before the new selection
  ASSERT_EQ(win::send(client, "abc", 3, 0), 3);
  // The client has no unread bytes of its own, so this is an orderly close and not a reset, and
  // the bytes already sent stay readable.
  win::closesocket(client);
  clients.clear();
  ASSERT_TRUE(
      PumpUntil([&] { return !connection.calls.empty() && connection.calls.back().kind == 'C'; }));
  // The first call reads "a". The close then finds "b" and "c" unread, so each is announced with
  // WSAESHUTDOWN and read in turn, and only then does OnClose come, with error 0.
  EXPECT_EQ(connection.calls,
            (std::vector<Call>{{'R', 0}, {'R', WSAESHUTDOWN}, {'R', WSAESHUTDOWN}, {'C', 0}}));
  EXPECT_EQ(connection.GetState(), SocketState::Closed);
  EXPECT_TRUE(connection.ClosePending());  // until Close
  connection.Close(1);
  EXPECT_FALSE(connection.ClosePending());
}

// Connection objects end their own lives inside a notification, as the HTTP ones do.
TEST_F(ConnectionTest, ObjectMayDeleteItselfInANotification) {
  listener->prepare = [this](Recorder& connection) {
    connection.after = [this](Recorder& self, const Call& call) {
      char buffer[16];
      if (call.kind == 'R') {
        // Reads until nothing is left, since unread bytes would hold back the close this test
        // waits for. "bye" fits in one read; the next returns 0 or SOCKET_ERROR and ends the loop.
        while (self.Receive(buffer, sizeof buffer, 0) > 0) {
        }
      }
      if (call.kind != 'C') return;
      self.Close(1);
      for (auto it = listener->accepted.begin(); it != listener->accepted.end(); ++it) {
        if (it->get() == &self) {
          listener->accepted.erase(it);  // deletes `self`
          // Leaves at once: the iterator is no longer valid, and the object that holds this very
          // callback is gone.
          return;
        }
      }
    };
  };
  for (int i = 0; i < 3; ++i) {
    SOCKET client = ConnectClient(port);
    // The connection has to be seen in the list first, or the wait for an empty list below would
    // succeed before anything was accepted.
    ASSERT_TRUE(PumpUntil([&] { return listener->accepted.size() == 1; }));
    win::send(client, "bye", 3, 0);
    win::closesocket(client);
    ASSERT_TRUE(PumpUntil([&] { return listener->accepted.empty(); }));
  }
}

// Close keeps the slot of an object without a handle; its destruction must not.
TEST_F(CloseTest, DestroyedObjectLeavesNoSlotBehind) {
  Recorder keeper;  // keeps the thread's window
  ASSERT_TRUE(keeper.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  auto waiting = std::make_unique<Recorder>();
  // With no family there is no handle, so the slot has to be taken explicitly. This gives the one
  // kind of object whose slot outlives Close.
  ASSERT_TRUE(waiting->Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_UNSPEC_W));
  ASSERT_TRUE(waiting->TakeSlot());
  int32_t slot = waiting->GetSlotIndex();
  CAsyncSocketExHelperWindow* window = keeper.Window();
  // Carries INVALID_SOCKET, which equals the handle of the waiting object, so comparing handles
  // alone would not mark this message as stale.
  PostMessageW(window->hwnd, NotifyMessageBase + slot, INVALID_SOCKET, FD_CLOSE);
  waiting->Close(1);
  EXPECT_EQ(waiting->GetSlotIndex(), slot);
  EXPECT_EQ(window->slots[slot], waiting.get());
  waiting.reset();
  EXPECT_EQ(window->slots[slot], nullptr);
  // The one slot left is the keeper's.
  EXPECT_EQ(window->usedSlots, 1);
  MSG m;
  // The message posted above must go with the object, or it would still be queued when another
  // object takes the same slot.
  EXPECT_FALSE(PeekMessageW(&m, window->hwnd, NotifyMessageBase + slot, NotifyMessageBase + slot,
                            PM_NOREMOVE));
}

TEST_F(ThreadDataTest, ObjectsOfOneThreadShareARecordAndItsWindow) {
  auto first = std::make_unique<Recorder>();
  auto second = std::make_unique<Recorder>();
  ASSERT_TRUE(first->Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  ASSERT_TRUE(second->Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
  ASSERT_EQ(first->ThreadData(), second->ThreadData());
  EXPECT_EQ(first->ThreadData()->referenceCount, 2);
  EXPECT_EQ(first->ThreadData()->threadId, GetCurrentThreadId());

  SocketThreadData* other = nullptr;
  // The checks run inside the thread because its record lives only as long as the object there;
  // after the join the pointer may only be thought of as an old address.
  std::thread([&] {
    Recorder elsewhere;
    ASSERT_TRUE(elsewhere.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W));
    other = elsewhere.ThreadData();
    EXPECT_NE(other, first->ThreadData());
    EXPECT_EQ(threadDataList->data, other);  // new records go to the front
  }).join();

  // The count falls from 2 to 1, so record and window must stay for the second object. A single
  // window also shows that the other thread's one went with its object.
  first.reset();
  EXPECT_EQ(WindowCount(), 1u);
  EXPECT_EQ(second->ThreadData()->referenceCount, 1);
  second.reset();  // the last object takes the record and the window along
  EXPECT_EQ(WindowCount(), 0u);
  EXPECT_EQ(threadDataList, nullptr);
}

}  // namespace
