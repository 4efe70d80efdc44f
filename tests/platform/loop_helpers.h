// What the platform tests share: a window that records its messages, pumping helpers
// and a fixture that ends every test by checking that nothing was left open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/messages.h"
#include "platform/winsock.h"

// A message-only window of the calling thread. Its procedure records every message
// and then runs `onMessage` when set, but not for the messages of its destruction.
// Used by the creating thread only.
class RecordingWindow {
 public:
  RecordingWindow();
  ~RecordingWindow();
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  // The recorded messages with id `message`, in arrival order.
  std::vector<MSG> Of(UINT message) const;

  HWND hwnd = nullptr;
  std::vector<MSG> received;
  std::function<LRESULT(const MSG&)> onMessage;
};

// Dispatches whatever the calling thread's queue holds now, without waiting, and
// returns the messages taken.
std::vector<MSG> DispatchPending();
// Dispatches messages until `done` holds or `milliseconds` have passed.
bool PumpUntil(const std::function<bool()>& done, int milliseconds = 3000);

SOCKADDR_IN LoopbackAddress(uint16_t port);
// A blocking listening socket on 127.0.0.1 with an ephemeral port.
SOCKET ListenOnLoopback(uint16_t* port);
// A blocking client connected to 127.0.0.1:port.
SOCKET ConnectToLoopback(uint16_t port);

// A connected pair over loopback: `client` and `server` (accepted), both blocking.
struct LoopbackPair {
  LoopbackPair();
  ~LoopbackPair();  // closes what is still open
  void CloseClient();
  void CloseServer();
  SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  uint16_t port = 0;
};

// Socket events recorded by `window` for `s`: event codes in order, and their errors.
struct SocketEvents {
  std::vector<int> events, errors;
  int Count(long event) const;
  int ErrorOf(long event) const;  // error of the first such event; -1 when none
};
SocketEvents EventsOf(const RecordingWindow& window, UINT message, SOCKET s);

// Every test ends with no window, socket or thread of the layer left, and with the
// test thread's queue empty. Checked in the destructor, after the members of the
// derived fixtures are gone.
class LoopTest : public ::testing::Test {
 protected:
  ~LoopTest() override;
};
