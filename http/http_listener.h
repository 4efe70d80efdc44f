// CAsyncHttpListener: the listening socket of the HTTP interface, the registry of
// the connections it accepted, and what they may hold together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "http/http_limits.h"
#include "net/async_socket.h"
#include "platform/clock.h"
#include "platform/messages.h"

class CAsyncHttpSocket;

// Owns the connection objects in its registry, and those it has taken out until it
// deletes them; objects still registered when the listener is destroyed are left
// alone (they live until the process ends). Owns a message-only window whose timer
// sweeps the registry for connections past their time limits, and which deletes the
// connections that ended once the notification that ended them has returned. The
// thread's message loop sweeps too when the timer is late (SweepIfDue).
// Network thread only, except GetConnectionCount.
class CAsyncHttpListener : public CAsyncSocketEx {
 public:
  // Makes the object that takes one accepted connection; this layer cannot know the
  // service's connection class, so the service passes its own.
  using ConnectionFactory = std::function<CAsyncHttpSocket*(CAsyncHttpListener*)>;
  // Milliseconds that only move forward. Tests pass a clock of their own, so that
  // they move time instead of waiting for it.
  using Clock = std::function<ULONGLONG()>;

  // Without a factory, connections are plain CAsyncHttpSocket objects.
  explicit CAsyncHttpListener(ConnectionFactory factory = nullptr, HttpLimits limits = {},
                              Clock clock = GetTickCount64);
  ~CAsyncHttpListener() override;

  // Accepts one connection. When the descriptors have run out, or the connections
  // reach their limit, a connection is ended to make room: the earliest accepted of
  // those that wait for the client's close after their reply, or else of those still
  // waiting for their request. Idle and slow clients cannot keep new ones out, nor
  // take the descriptors the database needs. With none to end, accepts are not
  // watched until a connection ends or the next sweep. A connection the factory
  // makes no object for is accepted and closed at once.
  void OnAccept(int error) override;

  // Takes the connection out of the registry in constant time and deletes it once
  // the current notification has returned; does nothing for an object that is not
  // registered here.
  void RemoveConnection(CAsyncHttpSocket* connection);
  // Deletes the connections taken out of the registry. The window calls it after the
  // notification; it must not run inside a connection's own call.
  void DeleteRemoved();

  // Ends every connection whose time limit has passed by `now` (Now() time). The
  // window's timer calls it; tests call it with a time of their own.
  void Sweep(ULONGLONG now);
  // Sweeps when kSweepIntervalMs has passed since the last sweep. The message loop
  // calls it after each message, so it costs one reading of the clock.
  void SweepIfDue() {
    ULONGLONG now = Now();
    if (now >= nextSweep) Sweep(now);
  }
  ULONGLONG Now() const { return clock(); }

  // The registry size; safe to read from any thread (a snapshot).
  int32_t GetConnectionCount() const { return connectionCount.load(); }
  // The registry in acceptance order: the earliest, and each one's successor.
  CAsyncHttpSocket* GetFirstConnection() const { return first; }
  static CAsyncHttpSocket* GetNextConnection(const CAsyncHttpSocket* connection);

  const HttpLimits& GetLimits() const { return limits; }
  // The memory budget: connections report what they hold as it changes.
  void AdjustHeldBytes(int64_t delta) { heldBytes += static_cast<uint64_t>(delta); }
  uint64_t GetHeldBytes() const { return heldBytes; }
  bool HasRoomFor(uint64_t more, uint64_t reserve = 0) const {
    return heldBytes + more <= limits.memoryBudget + reserve;
  }
  bool BudgetSpent() const { return heldBytes >= limits.memoryBudget; }

 private:
  // Ends one connection that waits for its close or its request; false for none.
  bool ShedOne();
  // After an accept that failed with `error`: makes room, or stops watching accepts
  // when it is for want of descriptors or buffers and there is none to make.
  void AcceptFailed(int error);
  // Watches accepts again after AcceptFailed stopped it.
  void ResumeAccepts();

  ConnectionFactory factory;
  HttpLimits limits;
  Clock clock;
  uint64_t heldBytes = 0;
  ULONGLONG nextSweep = 0;
  // A failed accept makes Windows report the waiting connection again at once, so
  // the listener would spin on accepts that cannot succeed.
  bool acceptsPaused = false;
  HWND window = nullptr;
  CAsyncHttpSocket* first = nullptr;  // the registry, a list through the connections
  CAsyncHttpSocket* last = nullptr;
  std::vector<CAsyncHttpSocket*> removed;  // out of the registry, not yet deleted
  std::vector<CAsyncHttpSocket*> expired;  // the sweep's scratch list
  // The stop handler reads the count on another thread while this one runs.
  std::atomic<int32_t> connectionCount{0};
};
