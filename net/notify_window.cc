#include "net/notify_window.h"

#include <algorithm>

#include "net/resolve.h"
#include "platform/winsock.h"

ThreadDataNode* threadDataList = nullptr;
qor::CCriticalSection threadDataLock;

namespace {

bool IsReservedSlot(int32_t index) {
  return index == kReservedSlotTlsa || index == kReservedSlotSrv;
}

// Bytes that can be read now; 0 with `*error` set when the request fails.
unsigned long ReadableBytes(SOCKET s, int* error) {
  unsigned long count = 0;
  if (win::ioctlsocket(s, FIONREAD_W, &count) != 0) {
    *error = WSAGetLastError();
    return 0;
  }
  return count;
}

}  // namespace

CAsyncSocketExHelperWindow::CAsyncSocketExHelperWindow(SocketThreadData* owner)
    : slots(new CAsyncSocketEx*[kInitialSlots]()), slotCapacity(kInitialSlots), owner(owner) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kHelperWindowClass;
  RegisterClassExW(&windowClass);  // fails from the second window on; the class is there
  hwnd = CreateWindowExW(0, kHelperWindowClass, kHelperWindowClass, 0, 0, 0, 0, 0, HWND_MESSAGE,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
}

CAsyncSocketExHelperWindow::~CAsyncSocketExHelperWindow() {
  *alive = false;
  slots.reset();
  slotCapacity = 0;
  usedSlots = 0;
  if (hwnd) {
    DestroyWindow(hwnd);
    hwnd = nullptr;
  }
}

BOOL CAsyncSocketExHelperWindow::AddSocket(CAsyncSocketEx* socket, int32_t& slotIndex) {
  if (slotCapacity == 0) {
    slots.reset(new CAsyncSocketEx*[kInitialSlots]());
    slotCapacity = kInitialSlots;
  }
  if (slotIndex != -1) return TRUE;
  if (usedSlots >= slotCapacity - kSlotHeadroom && slotCapacity < kMaxSlots) {
    int32_t capacity = std::min(slotCapacity + kSlotGrowth, kMaxSlots);
    std::unique_ptr<CAsyncSocketEx*[]> grown(new CAsyncSocketEx*[capacity]());
    std::copy(slots.get(), slots.get() + slotCapacity, grown.get());
    slots = std::move(grown);
    slotCapacity = capacity;
  }
  // Rotating search: a freed index is used again only after the whole table has been
  // passed, so late messages for it find the slot empty rather than a new owner.
  for (int32_t i = nextSlot; i < nextSlot + slotCapacity; ++i) {
    int32_t index = i % slotCapacity;
    if (slots[index] != nullptr || IsReservedSlot(index)) continue;
    slots[index] = socket;
    slotIndex = index;
    ++usedSlots;
    nextSlot = (i + 1) % slotCapacity;
    return TRUE;
  }
  return FALSE;
}

BOOL CAsyncSocketExHelperWindow::RemoveSocket(int32_t& slotIndex) {
  if (slotIndex == -1) return TRUE;
  if (hwnd) {
    UINT id = NotifyMessageBase + static_cast<UINT>(slotIndex);
    MSG m;
    while (PeekMessageW(&m, hwnd, id, id, PM_REMOVE)) {
    }
  }
  if (slotIndex >= 0 && slotIndex < slotCapacity && slots[slotIndex] != nullptr) {
    slots[slotIndex] = nullptr;
    --usedSlots;
  }
  slotIndex = -1;
  return TRUE;
}

LRESULT CAsyncSocketExHelperWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
  auto* window =
      reinterpret_cast<CAsyncSocketExHelperWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == SrvResultMessage) {
    if (window) return window->OnSrvResult(lParam);
    delete reinterpret_cast<SrvResult*>(lParam);  // the receiver frees it
    return 0;
  }
  if (message == TlsaResultMessage) {
    if (window) return window->OnTlsaResult(lParam);
    delete reinterpret_cast<TlsaRecord*>(lParam);
    return 0;
  }
  if (message >= NotifyMessageBase) {
    int32_t slot = static_cast<int32_t>(message - NotifyMessageBase);
    if (window && slot < window->slotCapacity) window->OnSocketNotification(slot, wParam, lParam);
    return 0;
  }
  if (message == ResolveResultMessage) return window ? window->OnResolveResult(wParam) : 0;
  if (message == LayerCallbackMessage || message == LayerDispatchMessage ||
      (message == WM_TIMER && wParam == LayerTimerId)) {
    return 0;  // the layer hook is inert
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void CAsyncSocketExHelperWindow::OnSocketNotification(int32_t slot, WPARAM wParam, LPARAM lParam) {
  CAsyncSocketEx* socket = slots[slot];
  // Stale: the slot was freed, or another object (or handle) holds it now.
  if (socket == nullptr || wParam == INVALID_SOCKET || wParam != socket->socketHandle) return;
  int event = WSAGETSELECTEVENT(lParam);
  int error = WSAGETSELECTERROR(lParam);
  using State = SocketState;
  switch (event) {
    case FD_ACCEPT:
      if ((socket->state == State::Listening || socket->state == State::Attached) &&
          (socket->eventMask & FD_ACCEPT)) {
        socket->OnAccept(error);
      }
      return;
    case FD_WRITE:
      if (socket->state == State::Connecting && error == 0) {
        socket->pendingEvents |= FD_WRITE;
        return;
      }
      if (socket->state == State::Attached && error == 0) socket->state = State::Connected;
      // A peer that closed in order has only ended its own direction: what is still
      // to be sent to it goes on (a reply after the client's half-close).
      if ((socket->state == State::Connected || socket->state == State::Closed) &&
          (socket->eventMask & FD_WRITE)) {
        if (error != 0) socket->state = State::Aborted;
        socket->OnSend(error);
      }
      return;
    case FD_READ:
      if (socket->state == State::Connecting && error == 0) {
        socket->pendingEvents |= FD_READ;
        return;
      }
      if (socket->state == State::Attached) socket->state = State::Connected;
      if (socket->state != State::Connected || socket->closePending ||
          !(socket->eventMask & FD_READ)) {
        return;
      }
      if (error != 0) {
        socket->state = State::Aborted;
        socket->OnReceive(error);
        return;
      }
      // A read event with nothing to read (it was read meanwhile) calls nothing.
      if (ReadableBytes(socket->socketHandle, &error) > 0 || error != 0) {
        if (error != 0) socket->state = State::Aborted;
        socket->OnReceive(error);
      }
      return;
    case FD_CONNECT:
      OnConnectEvent(socket, error);
      return;
    case FD_CLOSE: {
      // A second close, with an error, after an orderly one: the peer that had ended
      // its own direction is gone now (see platform/winsock.h).
      bool failedAfterClose = socket->state == State::Closed && error != 0;
      if (socket->state != State::Connected && socket->state != State::Attached &&
          !failedAfterClose)
        return;
      int ioctlError = 0;
      if (error == 0 && ReadableBytes(socket->socketHandle, &ioctlError) > 0) {
        // Held back until the bytes are read: the close goes to the end of the queue
        // and comes back after everything queued meanwhile.
        PostMessageW(hwnd, NotifyMessageBase + static_cast<UINT>(slot), wParam, lParam);
        socket->closePending = true;
        socket->OnReceive(WSAESHUTDOWN);
        return;
      }
      socket->state = error == 0 ? State::Closed : State::Aborted;
      socket->OnClose(error);
      return;
    }
    default:
      return;  // FD_OOB and anything else
  }
}

void CAsyncSocketExHelperWindow::OnConnectEvent(CAsyncSocketEx* socket, int error) {
  using State = SocketState;
  if (socket->state == State::Connecting) {
    if (error != 0 && !socket->candidates.empty() && socket->RetryNextCandidate()) return;
    // A failed attempt with nothing left to try is an event with an error.
    socket->state = error == 0 ? State::Connected : State::Aborted;
  } else if (socket->state == State::Attached && error == 0) {
    socket->state = State::Connected;
  }
  // Held-back events are taken now, so that they are forgotten after an error even
  // when OnConnect starts a new attempt.
  int32_t pending = socket->pendingEvents;
  socket->pendingEvents = 0;
  if (error != 0) {
    if (socket->eventMask & FD_CONNECT) socket->OnConnect(error);
    return;
  }
  // The notifications below may destroy the object, or with the thread's last object
  // this window; check before each further step that both are still there.
  std::shared_ptr<bool> windowAlive = alive;
  int32_t heldSlot = socket->slotIndex;
  auto stillHere = [&] {
    return *windowAlive && heldSlot >= 0 && heldSlot < slotCapacity && slots[heldSlot] == socket;
  };
  if (socket->eventMask & FD_CONNECT) {
    socket->OnConnect(0);
    if (!stillHere()) return;
  }
  if ((pending & FD_READ) && socket->state == State::Connected) {
    socket->OnReceive(0);
    if (!stillHere()) return;
  }
  if ((pending & FD_WRITE) && socket->state == State::Connected) socket->OnSend(0);
}

LRESULT CAsyncSocketExHelperWindow::OnResolveResult(WPARAM wParam) {
  auto* result = reinterpret_cast<ResolveResult*>(wParam);
  if (result == nullptr) return 0;
  // Compared without sign, so -1 is out of range.
  if (static_cast<uint32_t>(result->slot) >= static_cast<uint32_t>(slotCapacity)) return 0;
  CAsyncSocketEx* socket = slots[result->slot];
  if (socket == nullptr || socket->requestCookie != result->cookie) return 0;
  socket->HandleResolveResult(result);
  return 0;
}

LRESULT CAsyncSocketExHelperWindow::OnSrvResult(LPARAM lParam) {
  auto* result = reinterpret_cast<SrvResult*>(lParam);
  if (result == nullptr) return 1;
  if (result->slot < 0 || result->slot >= slotCapacity) {
    delete result;
    return 1;
  }
  CAsyncSocketEx* socket = slots[result->slot];
  if (socket == nullptr) {
    delete result;
    return 0;
  }
  socket->HandleSrvResult(result);  // takes it
  return 1;
}

LRESULT CAsyncSocketExHelperWindow::OnTlsaResult(LPARAM lParam) {
  auto* record = reinterpret_cast<TlsaRecord*>(lParam);
  if (record == nullptr) return 1;
  if (record->slot < 0 || record->slot >= slotCapacity) {
    delete record;
    return 1;
  }
  CAsyncSocketEx* socket = slots[record->slot];
  if (socket == nullptr) {
    delete record;
    return 0;
  }
  socket->HandleTlsaResult(record);  // stores it or frees it
  return 1;
}
