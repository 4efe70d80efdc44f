/*
 * Plays the client's side against a connection held in memory. RunReceiveSession appends random
 * pieces of the stream to the FakeWire, notifies the connection after each, and has CheckAlive
 * test it as long as it lives. A notification may end the connection, so wire.destroyed is looked
 * at before the connection is touched again. The last stage drains the debug page, may close, and
 * checks what the listener still counts.
 */
#include "fuzz/http/receive_driver.h"

#include <algorithm>

#include "http/http_parse.h"
#include "tests/http/memory_socket.h"

namespace {

using Phase = CAsyncHttpSocket::Phase;

// What must hold after every notification while the connection is alive.
std::string CheckAlive(CMemoryHttpSocket& connection, const FakeWire& wire,
                       const CAsyncHttpListener& listener) {
  if (wire.dispatches > 1) return "request dispatched twice";
  // Equality, so a byte counted but no longer held is caught as well as one held but not counted.
  if (listener.GetHeldBytes() != connection.RealHeldBytes())
    return "the budget counts other than what the connection holds";
  Phase phase = connection.GetPhase();
  if ((phase == Phase::Answering || phase == Phase::Lingering) &&
      (connection.Reader().HeldBytes() != 0))
    return "answered connection still holds its request";
  if (phase == Phase::Headers && connection.Reader().BufferCapacity() > 2 * kMaxHeaderBlock)
    return "header block buffered beyond the limit";
  if (phase == Phase::Lingering && !wire.shutDown) return "lingering without a shutdown";
  return "";
}

}  // namespace

std::string RunReceiveSession(const uint8_t* data, size_t size) {
  if (size < 2) return "";
  const uint8_t control = data[0];
  uint32_t state = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;

  FakeWire wire;
  // Low bits of 0 give -1, no limit; 1 gives 0, so nothing leaves; 15 gives 14 bytes a send.
  wire.sendLimit = (control & 0x0F) == 0 ? -1 : (control & 0x0F) - 1;
  const bool debugPage = (control & 0x10) == 0;
  CMemoryHttpListener listener;
  CMemoryHttpSocket* connection =
      debugPage ? static_cast<CMemoryHttpSocket*>(
                      AcceptMemoryConnection<CDebugPageHttpSocket>(listener, wire))
                : AcceptMemoryConnection<CRecordingHttpSocket>(listener, wire);

  std::string problem;
  size_t pos = 0;
  while (pos < size && !wire.destroyed && problem.empty()) {
    state = state * 1103515245u + 12345u;
    // 1 to 2048 bytes, cut to what is left, so each turn makes progress.
    size_t piece = std::min<size_t>(1 + (state >> 16) % 2048, size - pos);
    wire.input.append(reinterpret_cast<const char*>(data + pos), piece);
    pos += piece;
    Notify(listener, [&] { connection->OnReceive(0); });
    if (!wire.destroyed) problem = CheckAlive(*connection, wire, listener);
    if (!wire.destroyed && problem.empty() && (state & 0x100)) {
      Notify(listener, [&] { connection->OnSend(0); });
      if (!wire.destroyed) problem = CheckAlive(*connection, wire, listener);
    }
  }
  // Left out when sendLimit is 0, as the page would never leave. Otherwise a send can take at
  // least one byte, so Pending() + 1 notifications are enough: 11 for 10 bytes at a limit of 1.
  if (problem.empty() && !wire.destroyed && debugPage && wire.dispatches == 1 &&
      wire.sendLimit != 0) {
    // The page must leave completely; then the connection waits only for the client's
    // close, and ends with it.
    for (uint32_t sends = connection->Pending() + 1; !wire.destroyed && sends > 0; --sends)
      Notify(listener, [&] { connection->OnSend(0); });
    if (!wire.destroyed && connection->GetPhase() != Phase::Lingering)
      problem = "debug page sent but the connection does not wait for its close";
    if (problem.empty() && !wire.destroyed) {
      wire.closed = true;
      Notify(listener, [&] { connection->OnReceive(0); });
      if (!wire.destroyed) problem = "lingering connection outlived the client's close";
    }
  }
  if (problem.empty() && !wire.destroyed && (control & 0x20))
    Notify(listener, [&] { connection->OnClose(0); });
  if (problem.empty() && wire.destroyed && listener.GetConnectionCount() != 0)
    problem = "ended connection still registered";
  // After this the budget must be 0 whichever way the session went, also when the connection was
  // still alive.
  listener.RemoveAll();
  if (problem.empty() && listener.GetHeldBytes() != 0) problem = "budget not given back";
  return problem;
}
