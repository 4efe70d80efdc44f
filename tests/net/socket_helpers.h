// What the socket class tests share: an object that records its notifications, a
// listener that accepts into such objects, message pumping, and a fixture that ends
// every test by checking that nothing was left open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "net/async_socket.h"
#include "net/notify_window.h"

// A notification as the object saw it: 'A'ccept, 'C'lose, 'c'onnect, 'R'eceive,
// 'S'end, with its error code.
struct Call {
  char kind;
  int error;
  bool operator==(const Call& other) const { return kind == other.kind && error == other.error; }
};
std::ostream& operator<<(std::ostream& out, const Call& call);

// Records every notification, then runs `after` (which may read, close or delete).
// Opens the protected state to the tests. Owning thread only.
class Recorder : public CAsyncSocketEx {
 public:
  std::vector<Call> calls;
  std::function<void(Recorder&, const Call&)> after;

  void OnAccept(int error) override { Record({'A', error}); }
  void OnClose(int error) override { Record({'C', error}); }
  void OnConnect(int error) override { Record({'c', error}); }
  void OnReceive(int error) override { Record({'R', error}); }
  void OnSend(int error) override { Record({'S', error}); }

  CAsyncSocketExHelperWindow* Window() const { return threadData ? threadData->window : nullptr; }
  SocketThreadData* ThreadData() const { return threadData; }
  void SetState(SocketState s) { state = s; }
  int32_t& PendingEvents() { return pendingEvents; }
  long& EventMask() { return eventMask; }
  bool ClosePending() const { return closePending; }
  const std::u16string* BindAddress() const { return bindAddress.get(); }
  int32_t BindPort() const { return bindPort; }
  // Hands the window a notification the way the platform delivers it.
  LRESULT Notify(long event, int error = 0);
  LRESULT NotifyWithHandle(SOCKET handle, long event, int error = 0);
  UINT NotifyId() const { return NotifyMessageBase + static_cast<UINT>(slotIndex); }
  // A slot without a handle, as a connect that waits for its lookup holds one.
  BOOL TakeSlot() { return threadData->window->AddSocket(this, slotIndex); }

 private:
  void Record(const Call& call);
};

// Accepts every connection into a new Recorder it keeps.
class AcceptingListener : public Recorder {
 public:
  void OnAccept(int error) override;
  std::vector<std::unique_ptr<Recorder>> accepted;
  // Runs for each accepted object before it is kept.
  std::function<void(Recorder&)> prepare;
};

bool PumpUntil(const std::function<bool()>& done, int milliseconds = 3000);
// Dispatches what is queued now, a few rounds, so that an unwanted call can show.
void Settle();

// A blocking client of the platform layer connected to 127.0.0.1:port.
SOCKET ConnectClient(uint16_t port);
uint16_t LocalPort(SOCKET s);

// Ends every test with no socket object attached, no socket or window open and the
// queue empty; checked after the derived fixtures' members are gone.
class NetTest : public ::testing::Test {
 protected:
  ~NetTest() override;
};

// A listener on 127.0.0.1 with an ephemeral port, ready before each test.
class ListenerTest : public NetTest {
 protected:
  ListenerTest();
  // Connects a client and pumps until the listener has accepted it.
  Recorder& AcceptClient(SOCKET* client);

  std::unique_ptr<AcceptingListener> listener = std::make_unique<AcceptingListener>();
  uint16_t port = 0;
  std::vector<SOCKET> clients;  // closed by the destructor

 public:
  ~ListenerTest() override;
};
