// CAsyncHttpListener: the listening socket of the HTTP interface, the registry of
// the connections it accepted, and what they may hold together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/intrusive_list.h"
#include "http/client_shares.h"
#include "http/fair_queue.h"
#include "http/http_limits.h"
#include "http/http_socket.h"
#include "net/async_socket.h"
#include "platform/clock.h"
#include "platform/messages.h"

// Owns the connection objects in its registry, and those it has taken out until it
// deletes them; objects still registered when the listener is destroyed are left
// alone (they live until the process ends). Owns a message-only window whose timer
// sweeps the registry for connections past their time limits; the thread's message
// loop sweeps too when the timer is late (SweepIfDue). Network thread only, except
// GetConnectionCount.
class CAsyncHttpListener : public CAsyncSocketEx, public CConnectionHost {
 public:
  // Makes the object that takes one accepted connection; this layer cannot know the
  // service's connection class, so the service passes its own.
  using ConnectionFactory = std::function<CAsyncHttpSocket*(CAsyncHttpListener*)>;
  // Microseconds that only move forward. Tests pass a clock of their own, so that
  // they move time instead of waiting for it.
  using Clock = std::function<uint64_t()>;
  // A request's reading is done at once up to this much per notification, the rest
  // in its turn: a header block and a small body need not wait for one.
  static constexpr size_t kReadAtOnce = kReceiveChunk;
  using ConnectionList = qor::CIntrusiveList<CAsyncHttpSocket, &CAsyncHttpSocket::registryLink>;

  // Without a factory, connections are plain CAsyncHttpSocket objects. `clock` measures
  // time limits and slices, `threadClock` what each address's work has cost (a test's
  // clock may be both).
  explicit CAsyncHttpListener(ConnectionFactory factory = nullptr, HttpLimits limits = {},
                              Clock clock = MonotonicMicroseconds,
                              Clock threadClock = ThreadMicroseconds);
  ~CAsyncHttpListener() override;

  // Accepts the pending connections, a few at most. When the descriptors have run
  // out, or the connections reach their limit, a connection is ended to make room:
  // of the address with the most connections that wait for the client's close or
  // for its request, the oldest waiting for its close, else for its request. Idle
  // and slow clients cannot keep new ones out, nor take the descriptors the database
  // needs. With none to end, accepts are not watched until a connection ends or the
  // next sweep. A connection the factory makes no object for is accepted and closed
  // at once.
  void OnAccept(int error) override;

  // Ends the connection and takes it out of the registry in constant time; it is
  // deleted after the notification under way has returned, at the next accept, turn
  // or sweep. Does nothing for an object that is not registered here.
  void RemoveConnection(CAsyncHttpSocket* connection) override;
  // Deletes the connections taken out of the registry (they hold nothing but their
  // object by then). Never inside a connection's own call.
  void DeleteRemoved();

  // Ends every connection whose time limit has passed by `now` (Now() time), and marks
  // the leaving replies whose reader has stalled. The window's timer calls it; tests
  // call it with a time of their own.
  void Sweep(ULONGLONG now);
  // Sweeps when kSweepIntervalMs has passed since the last sweep. The message loop
  // calls it after each message, so it costs one reading of the clock.
  void SweepIfDue() {
    uint64_t nowUs = NowUs();
    if (nowUs / 1000 >= nextSweep) Sweep(nowUs / 1000);
    // Windows makes a timer message only when no posted one waits, so under load the
    // loop brings the retries.
    if (!retries.Empty() && nowUs >= nextRetry) RetryDue();
  }

  // Runs the next turn of work: a read or a slice. The window calls it, then deletes
  // what the turn ended.
  void TakeTurn();
  // Lets the next reply of SendLater's go on. The window calls it.
  void SendTurn();
  // Hands the work whose retry is due back to the queue. The window's retry timer
  // calls it.
  void RetryDue();
  ULONGLONG Now() const { return clock() / 1000; }
  // Whether work waits for a turn.
  bool HasTurns() const { return !queue.Empty(); }

  // The registry size; safe to read from any thread (a snapshot).
  int32_t GetConnectionCount() const { return connectionCount.load(); }
  // The registry in acceptance order: the earliest, and each one's successor.
  CAsyncHttpSocket* GetFirstConnection() const { return connections.Front(); }
  static CAsyncHttpSocket* GetNextConnection(const CAsyncHttpSocket* connection) {
    return ConnectionList::Next(*connection);
  }

  // Where replies larger than kSpoolThreshold wait for their readers (a folder that
  // ends in a separator); without one they stay in memory.
  void SetSpoolFolder(std::u16string folder) { spoolFolder = std::move(folder); }
  uint64_t GetHeldBytes(Pool pool = Pool::Memory) const { return shares.Total(pool); }

  // What the connections see of the listener.
  const HttpLimits& GetLimits() const override { return limits; }
  uint64_t NowUs() const override { return clock(); }
  void Hold(CAsyncHttpSocket& connection, Pool pool, uint64_t bytes) override {
    shares.Hold(connection, pool, bytes);
  }
  void Stand(CAsyncHttpSocket& connection, Standing standing) override {
    shares.Stand(connection, standing);
  }
  bool MayGrow(CAsyncHttpSocket& connection, Pool pool, uint64_t more, uint64_t reserve) override;
  // When some memory is to be had, as MayGrow says.
  bool MayServe(CAsyncHttpSocket& connection) override;
  // Not past HttpLimits::maxReplyFiles; then as MayGrow says.
  bool MayOpenReplyFile(CAsyncHttpSocket& connection, uint64_t size) override;
  const std::u16string& GetSpoolFolder() const override { return spoolFolder; }
  // Turns go by fair queuing between client addresses on the thread time each has
  // used, one per message to the window, so that the sockets' events come between
  // them: never at once, so the order in which requests are read decides nothing.
  void Readable(CAsyncHttpSocket& connection) override;
  void Ready(CAsyncHttpSocket& connection) override;
  void RetryLater(CAsyncHttpSocket& connection, uint32_t ms) override;
  // It gave the socket as much as one call may, and the socket may take more.
  void SendLater(CAsyncHttpSocket& connection) override;
  void Unqueue(CAsyncHttpSocket& connection) override;
  bool SliceOver() const override { return running && NowUs() >= sliceEnd; }
  void RunAlong(CAsyncHttpSocket& caller, const std::function<bool(CAsyncHttpSocket&)>& wanted,
                size_t most) override;
  uint64_t ThreadNowUs() const override { return threadClock(); }
  void ChargeAlong(CAsyncHttpSocket& other, uint64_t us) override;

 private:
  // Accepts one connection; false when none was taken.
  bool AcceptOne();
  // Ends one connection that waits for its close or its request (CClientShares::Shed);
  // false for none.
  bool ShedOne();
  // The pool's budget now: the spool's is also bounded by the free disk space.
  uint64_t Budget(Pool pool) const;
  // MayGrow against `budget`.
  bool Claim(CAsyncHttpSocket& connection, Pool pool, uint64_t more, uint64_t reserve,
             uint64_t budget);
  // After an accept that failed with `error`: makes room, or stops watching accepts
  // when it is for want of descriptors or buffers and there is none to make.
  void AcceptFailed(int error);
  // Watches accepts again after AcceptFailed stopped it.
  void ResumeAccepts();
  // Selects the socket again, so that a lost accept notification comes anew.
  void RenewAccepts();

  // Charges `us` to `flow` for work done in another's turn.
  void ChargeAlong(FairFlow& flow, uint64_t us);
  // Runs `work` for `share` outside its own turn: the share is kept, and keeps its
  // place, meanwhile, as a running turn keeps it. The time it took, by `measure`.
  template <typename Work>
  uint64_t Aside(ClientShare& share, const Clock& measure, Work work);
  // After work aside: the share leaves the queue with nothing waiting, and goes with
  // its last connection.
  void Settle(ClientShare& share);
  // Posts the message that runs the next slice, unless one is on its way.
  void PostTurn();
  // The same for SendTurn.
  void PostSendTurn();

  ConnectionFactory factory;
  HttpLimits limits;
  Clock clock;
  Clock threadClock;
  std::u16string spoolFolder;
  CClientShares shares;
  CFairQueue queue;
  bool turnPosted = false;
  bool running = false;    // a slice is under way
  uint64_t sliceEnd = 0;   // when it has had its share
  uint64_t alongUs = 0;    // of the turn under way, what was charged to others
  FairWorkList retries;    // work waiting for a retry, in no order
  uint64_t nextRetry = 0;  // the earliest of their times
  FairWorkList sends;      // replies to go on leaving, first come first
  bool sendPosted = false;
  bool retryTimer = false;
  ULONGLONG lastSliceMs = 0;
  bool memoryReleased = true;  // ReleaseFreeMemory has run since the last slice
  ULONGLONG nextSweep = 0;
  // A connection whose accept failed still waits and is reported again at once, so
  // the listener would spin on accepts that cannot succeed.
  bool acceptsPaused = false;
  uint64_t accepts = 0;  // connections accepted so far
  HWND window = nullptr;
  ConnectionList connections;              // the registry, in acceptance order
  CAsyncHttpSocket* spare = nullptr;       // made for an accept that found none waiting
  std::vector<CAsyncHttpSocket*> removed;  // out of the registry, not yet deleted
  std::vector<CAsyncHttpSocket*> expired;  // the sweep's scratch list
  std::vector<CAsyncHttpSocket*> due;      // RetryDue's
  std::vector<CAsyncHttpSocket*> along;    // RunAlong's
  // The stop handler reads the count on another thread while this one runs.
  std::atomic<int32_t> connectionCount{0};
};
