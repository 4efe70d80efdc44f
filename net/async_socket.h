// CAsyncSocketEx: one TCP socket whose network events become calls of its virtual
// notification operations, made one at a time on the thread that owns the object.
//
// The object owns its socket handle and its name-resolution state. It is attached to
// the thread of its first Create or Accept and must be used, notified and destroyed
// there. Event delivery (the per-thread window and slot table) is in
// notify_window.h; name resolution and the connect operations in resolve.h.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/winsock.h"

struct SocketThreadData;
class CAsyncSocketExHelperWindow;
struct TlsaRecord;
struct ResolveResult;
struct SrvResult;

// One resolved address.
struct AddressCandidate {
  uint8_t address[64];  // network order: 4 bytes for IPv4, 16 for IPv6
  int32_t length;       // 4 or 16
  int32_t family;       // 2 or 23
  int32_t port;         // host order
};

// One SRV target; port 0 means the port given to ConnectSrv.
struct SrvEntry {
  std::u16string target;
  int32_t port;
  int32_t priority;
};

enum class SocketState : int32_t {
  None = 0,         // no handle
  Unconnected = 1,  // created and bound
  Connecting = 2,   // name resolution or connection attempt under way
  Listening = 3,
  Connected = 4,
  Closed = 5,    // closed by the peer without error
  Aborted = 6,   // closed or failed with an error
  Attached = 7,  // handle made and registered, first event not yet seen
};

// Connect (host form) flag: also look up TLSA records for the port and host.
constexpr int ConnectTlsaFlag = 0x20;

class CAsyncSocketEx {
 public:
  CAsyncSocketEx();
  CAsyncSocketEx(const CAsyncSocketEx&) = delete;
  CAsyncSocketEx& operator=(const CAsyncSocketEx&) = delete;

  // Virtual operations, in their fixed slot order.
  virtual ~CAsyncSocketEx();                                                      // 0
  virtual BOOL Accept(CAsyncSocketEx& target, SOCKADDR* address, int* length);    // 1
  virtual void Close(int flag);                                                   // 2
  virtual BOOL UseResolvedAddresses(ResolveResult* result);                       // 3
  virtual BOOL Connect(const SOCKADDR* address, int length);                      // 4
  virtual BOOL Connect(const char16_t* host, unsigned port, int flags);           // 5
  virtual BOOL ConnectNextCandidate();                                            // 6
  virtual void OnHostResolved(const char16_t* host, ResolveResult* result);       // 7
  virtual BOOL ConnectSrv(const char16_t* srvName, const char16_t* host, unsigned port,
                          int flags);                                             // 8
  virtual int Receive(void* buffer, int length, int flags);                       // 9
  virtual int Send(const void* data, int length, int flags);                      // 10
  virtual void OnSrvResolved();                                                   // 11
  virtual void OnSrvTarget(const SrvEntry* entry);                                // 12
  virtual void OnAccept(int error);                                               // 13
  virtual void OnClose(int error);                                                // 14
  virtual void OnConnect(int error);                                              // 15
  virtual void OnReceive(int error);                                              // 16
  virtual void OnSend(int error);                                                 // 17
  // The layer hook is inert: `layer` is never set and nothing queues callbacks.
  virtual int OnLayerCallback(void* layer, int code, WPARAM value1, LPARAM value2);  // 18
  virtual int DispatchLayerCallbacks(std::deque<void*>& callbacks);                 // 19
  // After the fixed slots, so that a socket without a system handle (a test's) can
  // stand in for them as for Receive and Send.
  virtual BOOL ShutDown(int how);                                                   // 20
  // Sends up to `length` bytes of `file` from `offset`, as Send does.
  virtual int SendFile(HANDLE file, uint64_t offset, int length);                   // 21

  BOOL Create(unsigned port, int socketType, long eventMask, const char16_t* address,
              int family);
  BOOL Bind(unsigned port, const char16_t* address);
  BOOL Listen(int backlog);
  BOOL AsyncSelect(long mask);

  SocketState GetState() const { return state; }
  SOCKET GetSocketHandle() const { return socketHandle; }
  int GetSlotIndex() const { return slotIndex; }
  int GetFamily() const { return family; }

 protected:
  friend class CAsyncSocketExHelperWindow;

  BOOL AttachToThread();
  void DetachFromThread();
  BOOL MakeSocket(int family);

  // Lookup results and the connect retry, called by the window procedure once its
  // slot and cookie checks have passed (defined with the connect operations).
  void HandleResolveResult(ResolveResult* result);
  void HandleSrvResult(SrvResult* result);
  void HandleTlsaResult(TlsaRecord* record);
  // After a failed attempt while Connecting with candidates left: starts the next
  // one; true when it is under way (or already connected), so the failure is not
  // reported.
  bool RetryNextCandidate();

  int32_t requestCookie = -1;
  std::unique_ptr<TlsaRecord> tlsaRecord;
  std::vector<SrvEntry> srvEntries;
  int32_t connectFlags = 0;
  int32_t srvIndex = -1;
  std::deque<AddressCandidate> candidates;
  HANDLE srvThread = nullptr;
  HANDLE tlsaThread = nullptr;
  std::u16string hostName;
  int32_t port = 0;
  SOCKET socketHandle = INVALID_SOCKET;
  int32_t slotIndex = -1;
  int32_t family = 0;
  bool closePending = false;
  long eventMask = 0;
  SocketThreadData* threadData = nullptr;
  int32_t pendingEvents = 0;
  SocketState state = SocketState::None;
  void* layer = nullptr;
  int32_t bindPort = 0;
  std::unique_ptr<std::u16string> bindAddress;
};
