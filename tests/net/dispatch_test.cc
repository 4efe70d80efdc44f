// The window procedure's rules, driven with the messages the platform would send, on
// a real accepted connection whose state each case sets first.
#include <ostream>
#include <string>

#include "net/resolve.h"
#include "socket_helpers.h"

namespace {

using State = SocketState;

// One message and its outcome: state, mask and pending are set beforehand, event and error form
// the message, and the rest is expected afterwards. In the calls 'A' is accept, 'R' receive, 'S'
// send, small 'c' connect and capital 'C' close.
struct DispatchCase {
  const char* name;
  State state;
  long mask;
  int32_t pending;
  long event;
  int error;
  std::vector<Call> calls;
  State after;
  int32_t pendingAfter;
};
// Shows the case by name in failure messages; googletest would otherwise fall back to dumping the
// bytes of the struct.
void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }

// An accepted connection with no notification of its own left to come.
class DispatchTest : public ListenerTest {
 protected:
  // Every accepted connection gets one FD_WRITE of its own. Waiting for it and clearing the record
  // means that later calls can come only from what the test sends. The client stays open and sends
  // nothing, so no read or close follows.
  Recorder& Quiet() {
    SOCKET client;
    Recorder& connection = AcceptClient(&client);
    EXPECT_TRUE(PumpUntil([&] { return !connection.calls.empty(); }));  // its FD_WRITE
    connection.calls.clear();
    return connection;
  }
};

// The rules depend on the state first. While Connecting, reads and writes are collected in the
// pending mask instead of delivered: FD_READ arriving with FD_WRITE already pending gives kBoth. A
// write that carries an error then is neither delivered nor kept. An Attached object becomes
// Connected on a read, write or successful connect, but an accept leaves it Attached.
class EventRuleTest : public DispatchTest, public ::testing::WithParamInterface<DispatchCase> {};

// Only the object's fields are changed; the socket beneath stays connected with nothing to read.
// That is why an FD_READ without error leads to no call in these cases, though it still moves an
// Attached object to Connected.
TEST_P(EventRuleTest, AppliesTheRule) {
  const DispatchCase& c = GetParam();
  Recorder& connection = Quiet();
  connection.SetState(c.state);
  connection.EventMask() = c.mask;
  connection.PendingEvents() = c.pending;
  // The message is handled before this returns, so the results can be compared without pumping the
  // queue.
  EXPECT_EQ(connection.Notify(c.event, c.error), 0);
  EXPECT_EQ(connection.calls, c.calls);
  EXPECT_EQ(connection.GetState(), c.after);
  EXPECT_EQ(connection.PendingEvents(), c.pendingAfter);
}

constexpr long kAll = FD_ALL_EVENTS;
// The two events that can be held back until the connect is decided.
constexpr int32_t kBoth = FD_READ | FD_WRITE;

// The mask hides accept, write and connect calls but not a close, which is delivered even with
// FD_READ alone selected. A connect outside the mask still changes the state and releases what was
// held back. Released events come in the order connect, read, write, and a held-back read is
// delivered though nothing is readable. A failed connect drops them and ends in Aborted. After
// Closed a second plain close is ignored, but one with an error is still reported and turns the
// state into Aborted.
INSTANTIATE_TEST_SUITE_P(
    Rules, EventRuleTest,
    ::testing::Values(
        DispatchCase{"AcceptWhileListening",
                     State::Listening,
                     kAll,
                     0,
                     FD_ACCEPT,
                     0,
                     {{'A', 0}},
                     State::Listening,
                     0},
        DispatchCase{"AcceptWhileAttached",
                     State::Attached,
                     kAll,
                     0,
                     FD_ACCEPT,
                     0,
                     {{'A', 0}},
                     State::Attached,
                     0},
        DispatchCase{"AcceptWhileConnected",
                     State::Connected,
                     kAll,
                     0,
                     FD_ACCEPT,
                     0,
                     {},
                     State::Connected,
                     0},
        DispatchCase{"AcceptOutsideTheMask",
                     State::Listening,
                     FD_READ,
                     0,
                     FD_ACCEPT,
                     0,
                     {},
                     State::Listening,
                     0},
        DispatchCase{"WriteWhileAttached",
                     State::Attached,
                     kAll,
                     0,
                     FD_WRITE,
                     0,
                     {{'S', 0}},
                     State::Connected,
                     0},
        DispatchCase{"WriteWithError",
                     State::Connected,
                     kAll,
                     0,
                     FD_WRITE,
                     WSAECONNRESET,
                     {{'S', WSAECONNRESET}},
                     State::Aborted,
                     0},
        DispatchCase{"WriteWhileConnecting",
                     State::Connecting,
                     kAll,
                     0,
                     FD_WRITE,
                     0,
                     {},
                     State::Connecting,
                     FD_WRITE},
        DispatchCase{"WriteWithErrorWhileConnecting",
                     State::Connecting,
                     kAll,
                     0,
                     FD_WRITE,
                     WSAECONNRESET,
                     {},
                     State::Connecting,
                     0},
        DispatchCase{"WriteOutsideTheMask",
                     State::Connected,
                     FD_READ,
                     0,
                     FD_WRITE,
                     0,
                     {},
                     State::Connected,
                     0},
        DispatchCase{"ReadWithError",
                     State::Connected,
                     kAll,
                     0,
                     FD_READ,
                     WSAECONNABORTED,
                     {{'R', WSAECONNABORTED}},
                     State::Aborted,
                     0},
        DispatchCase{"ReadWithNothingReadable",
                     State::Connected,
                     kAll,
                     0,
                     FD_READ,
                     0,
                     {},
                     State::Connected,
                     0},
        DispatchCase{"ReadWhileAttachedConnects",
                     State::Attached,
                     kAll,
                     0,
                     FD_READ,
                     0,
                     {},
                     State::Connected,
                     0},
        DispatchCase{"ReadWhileConnecting",
                     State::Connecting,
                     kAll,
                     FD_WRITE,
                     FD_READ,
                     0,
                     {},
                     State::Connecting,
                     kBoth},
        DispatchCase{"CloseWithError",
                     State::Connected,
                     kAll,
                     0,
                     FD_CLOSE,
                     WSAECONNRESET,
                     {{'C', WSAECONNRESET}},
                     State::Aborted,
                     0},
        DispatchCase{"CloseWhileAttached",
                     State::Attached,
                     kAll,
                     0,
                     FD_CLOSE,
                     0,
                     {{'C', 0}},
                     State::Closed,
                     0},
        DispatchCase{"CloseOutsideTheMask",
                     State::Connected,
                     FD_READ,
                     0,
                     FD_CLOSE,
                     0,
                     {{'C', 0}},
                     State::Closed,
                     0},
        DispatchCase{
            "CloseWhileListening", State::Listening, kAll, 0, FD_CLOSE, 0, {}, State::Listening, 0},
        DispatchCase{"CloseAfterClose", State::Closed, kAll, 0, FD_CLOSE, 0, {}, State::Closed, 0},
        DispatchCase{"ResetAfterClose",
                     State::Closed,
                     kAll,
                     0,
                     FD_CLOSE,
                     WSAECONNRESET,
                     {{'C', WSAECONNRESET}},
                     State::Aborted,
                     0},
        DispatchCase{
            "OutOfBandData", State::Connected, kAll, 0, FD_OOB, 0, {}, State::Connected, 0},
        DispatchCase{"UnknownEvent", State::Connected, kAll, 0, 0x40, 0, {}, State::Connected, 0},
        DispatchCase{"ConnectDeliversHeldBackEvents",
                     State::Connecting,
                     kAll,
                     kBoth,
                     FD_CONNECT,
                     0,
                     {{'c', 0}, {'R', 0}, {'S', 0}},
                     State::Connected,
                     0},
        DispatchCase{"ConnectOutsideTheMaskStillDelivers",
                     State::Connecting,
                     FD_READ,
                     FD_READ,
                     FD_CONNECT,
                     0,
                     {{'R', 0}},
                     State::Connected,
                     0},
        DispatchCase{"FailedConnectForgetsHeldBackEvents",
                     State::Connecting,
                     kAll,
                     kBoth,
                     FD_CONNECT,
                     WSAECONNREFUSED,
                     {{'c', WSAECONNREFUSED}},
                     State::Aborted,
                     0},
        DispatchCase{"ConnectWhileAttached",
                     State::Attached,
                     kAll,
                     0,
                     FD_CONNECT,
                     0,
                     {{'c', 0}},
                     State::Connected,
                     0}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) {
      // The name becomes part of the test's name, so it must be unique in the table and hold only
      // letters and digits.
      return std::string(info.param.name);
    });

// Two connections are needed so that a message can carry a handle that is open but belongs to the
// other one. A message counts only if its slot index is in range, the slot is taken and the handle
// is that object's.
TEST_F(DispatchTest, StaleNotificationsAreDropped) {
  Recorder& connection = Quiet();
  Recorder& other = Quiet();
  HWND window = connection.Window()->hwnd;
  int32_t capacity = connection.Window()->slotCapacity;
  // The reply packs the event into the low word and the error into the high word, here FD_CLOSE
  // with error 0. Had any of these messages been accepted, a 'C' call would be recorded.
  LPARAM close = WSAMAKESELECTREPLY(FD_CLOSE, 0);

  connection.NotifyWithHandle(other.GetSocketHandle(), FD_CLOSE);
  connection.NotifyWithHandle(INVALID_SOCKET, FD_CLOSE);
  // Valid slots run from 0 to capacity - 1, so this id is the first one past the table, and the
  // next message uses the one just below its start. Both carry a real handle, so only the range
  // check can stop them.
  SendMessageW(window, NotifyMessageBase + capacity, connection.GetSocketHandle(), close);
  SendMessageW(window, NotifyMessageBase - 1, connection.GetSocketHandle(), close);
  EXPECT_EQ(SendMessageW(window, LayerCallbackMessage, 0, 0), 0);
  EXPECT_EQ(SendMessageW(window, LayerDispatchMessage, 0, 0), 0);
  EXPECT_TRUE(connection.calls.empty());
  EXPECT_TRUE(other.calls.empty());

  // Slot and handle are read before Close, because Close resets both and the late message needs
  // the old values.
  int32_t slot = connection.GetSlotIndex();
  SOCKET handle = connection.GetSocketHandle();
  connection.Close(1);
  SendMessageW(window, NotifyMessageBase + slot, handle, close);  // the slot is empty now
  EXPECT_TRUE(connection.calls.empty());
}

// Lookup results carry a slot index; the window checks it before the object sees
// them. The receiver frees what it does not keep (the sanitizer build sees leaks).
TEST_F(DispatchTest, LookupResultsAreCheckedBySlot) {
  Recorder& connection = Quiet();
  HWND window = connection.Window()->hwnd;
  int32_t capacity = connection.Window()->slotCapacity;
  // The listener and this connection are the only objects using the window, so the slot after the
  // connection's is expected to be free.
  int32_t empty = connection.GetSlotIndex() + 1;
  struct SlotCase {
    int32_t slot;
    LRESULT result;
  };
  for (SlotCase c : {SlotCase{-1, 1}, SlotCase{capacity, 1}, SlotCase{empty, 0},
                     SlotCase{connection.GetSlotIndex(), 1}}) {
    // Each round needs new objects, since ownership goes along with the message: the test must
    // neither delete them nor touch them after sending.
    auto* srv = new SrvResult();
    srv->slot = c.slot;
    EXPECT_EQ(SendMessageW(window, SrvResultMessage, 0, reinterpret_cast<LPARAM>(srv)), c.result)
        << "SRV slot " << c.slot;
    auto* tlsa = new TlsaRecord();
    tlsa->slot = c.slot;
    EXPECT_EQ(SendMessageW(window, TlsaResultMessage, 0, reinterpret_cast<LPARAM>(tlsa)), c.result)
        << "TLSA slot " << c.slot;
  }
  // This result lives on the stack and travels in the WPARAM, unlike the two above, which are on
  // the heap and travel in the LPARAM. The window must therefore not free it when it turns the
  // slot down.
  ResolveResult resolved;
  resolved.slot = -1;
  EXPECT_EQ(SendMessageW(window, ResolveResultMessage, reinterpret_cast<WPARAM>(&resolved), 0), 0);
  // A message without a result is answered with 0 as well, so the pointer has to be checked before
  // its slot is read.
  EXPECT_EQ(SendMessageW(window, ResolveResultMessage, 0, 0), 0);
  EXPECT_TRUE(connection.calls.empty());
}

}  // namespace
