// CAsyncSocketEx: the socket operations, the thread attachment and the default
// notifications. The connect side is in connect.cc.
#include "net/async_socket.h"

#include <string>

#include "core/utf.h"
#include "net/notify_window.h"
#include "net/resolve.h"
#include "platform/file.h"

namespace {

// Keeps the reason of a failure across the clean-up that follows it.
class KeepLastError {
 public:
  KeepLastError() : error(WSAGetLastError()) {}
  ~KeepLastError() { WSASetLastError(error); }

 private:
  int error;
};

}  // namespace

CAsyncSocketEx::CAsyncSocketEx() = default;

CAsyncSocketEx::~CAsyncSocketEx() {
  if (srvThread) {
    // A lookup past its time is abandoned, not stopped: a thread cannot be killed
    // safely here. It frees its own memory, and its late answer is told apart from
    // the next holder of the slot by the connect side.
    WaitForSingleObject(srvThread, 1000);
    CloseHandle(srvThread);
    srvThread = nullptr;
  }
  if (tlsaThread) {
    WaitForSingleObject(tlsaThread, INFINITE);
    CloseHandle(tlsaThread);
    tlsaThread = nullptr;
  }
  Close(1);
  // Close leaves the slot of an object without a handle (one that waits for a lookup);
  // a destroyed object must not stay in the table, where a late message would find it.
  if (slotIndex != -1 && threadData && threadData->window) {
    threadData->window->RemoveSocket(slotIndex);
  }
  DetachFromThread();
}

BOOL CAsyncSocketEx::AttachToThread() {
  if (threadData) return TRUE;
  DWORD threadId = GetCurrentThreadId();
  qor::CSingleLock lock(&threadDataLock);
  lock.Lock(INFINITE);
  for (ThreadDataNode* node = threadDataList; node; node = node->next) {
    if (node->data->threadId == threadId) {
      threadData = node->data;
      ++threadData->referenceCount;
      return TRUE;
    }
  }
  auto* data = new SocketThreadData();
  data->referenceCount = 1;
  data->threadId = threadId;
  data->window = new CAsyncSocketExHelperWindow(data);
  // Without its window a thread cannot be notified; the caller reports
  // WSANOTINITIALISED.
  if (data->window->hwnd == nullptr) {
    delete data->window;
    delete data;
    return FALSE;
  }
  threadDataList = new ThreadDataNode{data, threadDataList};
  threadData = data;
  return TRUE;
}

void CAsyncSocketEx::DetachFromThread() {
  if (!threadData) return;
  qor::CSingleLock lock(&threadDataLock);
  lock.Lock(INFINITE);
  ThreadDataNode** link = &threadDataList;
  for (; *link; link = &(*link)->next) {
    if ((*link)->data->threadId == threadData->threadId) break;
  }
  ThreadDataNode* node = *link;
  if (node == nullptr || --node->data->referenceCount > 0) return;
  delete node->data->window;
  delete node->data;
  *link = node->next;
  delete node;
}

BOOL CAsyncSocketEx::Create(unsigned port, int socketType, long mask, const char16_t* address,
                            int family) {
  eventMask = mask;
  if (socketHandle != INVALID_SOCKET) {
    WSASetLastError(WSAEALREADY);
    return FALSE;
  }
  if (!AttachToThread()) {
    WSASetLastError(WSANOTINITIALISED);
    return FALSE;
  }
  // Family 0: the handle is made once a connect knows the family; keep the settings.
  if (family == AF_UNSPEC_W) return Bind(port, address);
  this->family = family;
  SOCKET s = win::socket(family, socketType, 0);
  if (s == INVALID_SOCKET) return FALSE;
  socketHandle = s;
  // A socket without a slot would never hear of its events; refuse it.
  if (!threadData->window->AddSocket(this, slotIndex)) {
    Close(1);
    WSASetLastError(WSAENOBUFS);
    return FALSE;
  }
  state = SocketState::Attached;
  if (!AsyncSelect(eventMask) || !Bind(port, address)) {
    KeepLastError keep;
    Close(1);
    return FALSE;
  }
  state = SocketState::Unconnected;
  return TRUE;
}

BOOL CAsyncSocketEx::Bind(unsigned port, const char16_t* address) {
  bindAddress.reset(address && *address ? new std::u16string(address) : nullptr);
  bindPort = static_cast<int32_t>(port);
  if (family == AF_UNSPEC_W) return TRUE;
  std::string text;
  if (bindAddress) text = qor::WideToUtf8String(bindAddress->c_str());

  if ((family == AF_INET_W || family == AF_INET6_W) && !text.empty()) {
    ADDRINFOA hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM_W;
    ADDRINFOA* list = nullptr;
    std::string service = std::to_string(static_cast<unsigned long>(port));
    if (win::getaddrinfo(text.c_str(), service.c_str(), &hints, &list) != 0) return FALSE;
    bool bound = false;
    for (ADDRINFOA* entry = list; entry && !bound; entry = entry->ai_next) {
      bound = win::bind(socketHandle, entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0;
    }
    win::freeaddrinfo(list);
    return bound ? TRUE : FALSE;
  }
  if (family == AF_INET6_W) {
    SOCKADDR_IN6 any{};
    any.sin6_family = AF_INET6_W;
    any.sin6_port = htons_w(static_cast<uint16_t>(port));
    return win::bind(socketHandle, reinterpret_cast<SOCKADDR*>(&any), sizeof any) == 0;
  }
  if (family == AF_INET_W) {
    SOCKADDR_IN any{};
    any.sin_family = AF_INET_W;
    any.sin_port = htons_w(static_cast<uint16_t>(port));
    return win::bind(socketHandle, reinterpret_cast<SOCKADDR*>(&any), sizeof any) == 0;
  }
  return FALSE;
}

BOOL CAsyncSocketEx::Listen(int backlog) {
  if (win::listen(socketHandle, backlog) != 0) return FALSE;
  state = SocketState::Listening;
  return TRUE;
}

BOOL CAsyncSocketEx::Accept(CAsyncSocketEx& target, SOCKADDR* address, int* length) {
  // Taking a second handle would lose the first one.
  if (target.socketHandle != INVALID_SOCKET) {
    WSASetLastError(WSAEISCONN);
    return FALSE;
  }
  SOCKET s = win::accept(socketHandle, address, length);
  if (s == INVALID_SOCKET) return FALSE;
  if (!target.AttachToThread()) {
    win::closesocket(s);
    WSASetLastError(WSANOTINITIALISED);
    return FALSE;
  }
  // Without a slot the connection would never be served nor closed; refuse it.
  if (!target.threadData->window->AddSocket(&target, target.slotIndex)) {
    win::closesocket(s);
    WSASetLastError(WSAENOBUFS);
    return FALSE;
  }
  target.socketHandle = s;
  target.state = SocketState::Attached;
  target.AsyncSelect(FD_ALL_EVENTS);
  if (target.family == AF_UNSPEC_W) target.family = family;
  target.state = SocketState::Connected;
  return TRUE;
}

void CAsyncSocketEx::Close(int) {
  pendingEvents = 0;
  if (socketHandle != INVALID_SOCKET) {
    win::closesocket(socketHandle);
    if (threadData && threadData->window) {
      threadData->window->RemoveSocket(slotIndex);
      state = SocketState::None;
    }
    socketHandle = INVALID_SOCKET;
  }
  family = AF_UNSPEC_W;
  bindAddress.reset();
  bindPort = 0;
  // The layer hook's queue (the flag's business) is always empty.
  closePending = false;
}

int CAsyncSocketEx::Receive(void* buffer, int length, int flags) {
  return win::recv(socketHandle, static_cast<char*>(buffer), length, flags);
}

int CAsyncSocketEx::Send(const void* data, int length, int flags) {
  return win::send(socketHandle, static_cast<const char*>(data), length, flags);
}

BOOL CAsyncSocketEx::ShutDown(int how) { return win::shutdown(socketHandle, how) == 0; }

int CAsyncSocketEx::SendFile(HANDLE file, uint64_t offset, int length) {
  return win::sendfile(socketHandle, file, offset, length);
}

BOOL CAsyncSocketEx::AsyncSelect(long mask) {
  eventMask = mask;
  if (socketHandle == INVALID_SOCKET && family == AF_UNSPEC_W) return TRUE;
  if (!threadData || !threadData->window) {
    WSASetLastError(WSANOTINITIALISED);
    return FALSE;
  }
  UINT message = NotifyMessageBase + static_cast<UINT>(slotIndex);
  return WSAAsyncSelect(socketHandle, threadData->window->hwnd, message, mask) == 0;
}

void CAsyncSocketEx::OnHostResolved(const char16_t*, ResolveResult*) {}
void CAsyncSocketEx::OnSrvResolved() {}
void CAsyncSocketEx::OnSrvTarget(const SrvEntry*) {}
void CAsyncSocketEx::OnAccept(int) {}
void CAsyncSocketEx::OnClose(int) {}
void CAsyncSocketEx::OnConnect(int) {}
void CAsyncSocketEx::OnReceive(int) {}
void CAsyncSocketEx::OnSend(int) {}

int CAsyncSocketEx::OnLayerCallback(void*, int, WPARAM, LPARAM) { return 0; }

int CAsyncSocketEx::DispatchLayerCallbacks(std::deque<void*>& callbacks) {
  for (void* callback : callbacks) OnLayerCallback(callback, 0, 0, 0);
  return 0;
}
