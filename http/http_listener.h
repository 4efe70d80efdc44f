// CAsyncHttpListener: the listening socket of the HTTP interface, the registry of
// the connections it accepted, and what they may hold together.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "http/http_limits.h"
#include "net/async_socket.h"
#include "platform/messages.h"

class CAsyncHttpSocket;

// Owns the connection objects in its registry until RemoveConnection destroys them;
// objects still registered when the listener is destroyed are left alone (they live
// until the process ends). Owns a message-only window whose timer sweeps the
// registry for connections past their time limits. Network thread only, except
// GetConnectionCount.
class CAsyncHttpListener : public CAsyncSocketEx {
 public:
  // Makes the object that takes one accepted connection; this layer cannot know the
  // service's connection class, so the service passes its own.
  using ConnectionFactory = std::function<CAsyncHttpSocket*(CAsyncHttpListener*)>;

  // Without a factory, connections are plain CAsyncHttpSocket objects.
  explicit CAsyncHttpListener(ConnectionFactory factory = nullptr, HttpLimits limits = {});
  ~CAsyncHttpListener() override;

  // Accepts one connection. When the descriptors have run out, or the connections
  // reach their limit, the connection that has waited longest for its close, or else
  // for its request, is ended to make room: idle and slow clients cannot keep new
  // ones out, nor take the descriptors the database needs.
  void OnAccept(int error) override;

  // Takes the connection out of the registry and destroys it; does nothing for an
  // object that is not registered.
  void RemoveConnection(CAsyncHttpSocket* connection);

  // Ends every connection whose time limit has passed by `now` (GetTickCount64
  // time). The window's timer calls it; tests may call it with a time of their own.
  void Sweep(ULONGLONG now);

  // The registry size; safe to read from any thread (a snapshot).
  int32_t GetConnectionCount() const { return connectionCount.load(); }
  const std::deque<CAsyncHttpSocket*>& GetConnections() const { return connections; }

  const HttpLimits& GetLimits() const { return limits; }
  // The memory budget: connections report what they hold as it changes.
  void AdjustHeldBytes(int64_t delta) { heldBytes += static_cast<uint64_t>(delta); }
  uint64_t GetHeldBytes() const { return heldBytes; }
  bool HasRoomFor(uint64_t more, uint64_t reserve = 0) const {
    return heldBytes + more <= limits.memoryBudget + reserve;
  }
  bool BudgetSpent() const { return heldBytes >= limits.memoryBudget; }

 protected:
  std::deque<CAsyncHttpSocket*> connections;  // acceptance order

 private:
  // Ends one connection that waits for its close or its request; false for none.
  bool ShedOne();

  ConnectionFactory factory;
  HttpLimits limits;
  uint64_t heldBytes = 0;
  HWND sweepWindow = nullptr;
  std::vector<CAsyncHttpSocket*> expired;  // the sweep's scratch list
  // The stop handler reads the count on another thread while this one runs.
  std::atomic<int32_t> connectionCount{0};
};
