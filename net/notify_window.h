// The per-thread side of the socket classes: SocketThreadData, the list of them, and
// CAsyncSocketExHelperWindow, the hidden window whose slot table maps notification
// message ids to socket objects.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "core/sync_object.h"
#include "net/async_socket.h"
#include "net/resolve.h"
#include "platform/messages.h"

// Socket notifications arrive as NotifyMessageBase + slot index.
constexpr UINT NotifyMessageBase = 1057;
// Messages and timer of the layer hook; nothing sends them, the window ignores them.
constexpr UINT LayerCallbackMessage = 1024;
constexpr UINT LayerDispatchMessage = 1026;
constexpr uintptr_t LayerTimerId = 1;

constexpr int32_t kInitialSlots = 512;
constexpr int32_t kSlotGrowth = 512;
// The table grows while this many entries are still free, so a socket that is being
// set up always finds one.
constexpr int32_t kSlotHeadroom = 10;
// The last notification id, 1057 + 48094 = 0xBFFF, stays below the ids of registered
// messages, which begin at 0xC000.
constexpr int32_t kMaxSlots = 48095;
// Slots whose notification ids are those of lookup results (32784 TLSA, 32787 SRV),
// which the window procedure tests first: never handed out.
constexpr int32_t kReservedSlotTlsa = TlsaResultMessage - NotifyMessageBase;  // 31727
constexpr int32_t kReservedSlotSrv = SrvResultMessage - NotifyMessageBase;    // 31730

constexpr char16_t kHelperWindowClass[] = u"{112D1460-5EF4-4949-B76C-43BE0153373F}";

class CAsyncSocketExHelperWindow;

// One per thread that has socket objects attached. The reference count is guarded by
// threadDataLock; the window belongs to the owning thread.
struct SocketThreadData {
  CAsyncSocketExHelperWindow* window = nullptr;  // owned
  int32_t referenceCount = 0;
  DWORD threadId = 0;
  std::deque<void*> layerCallbacks;  // the layer hook's queue; stays empty
};

struct ThreadDataNode {
  SocketThreadData* data;
  ThreadDataNode* next;
};

// Process-wide; new records go to the front. Read and changed only under the lock.
extern ThreadDataNode* threadDataList;
extern qor::CCriticalSection threadDataLock;

// Owns the message-only window and the slot table. Used by its owning thread only
// (construction and destruction excepted: the last object of a thread may be
// destroyed elsewhere). The fields are public: the socket class reaches the window
// handle through them, and the tests read the slot table directly.
class CAsyncSocketExHelperWindow {
 public:
  explicit CAsyncSocketExHelperWindow(SocketThreadData* owner);
  CAsyncSocketExHelperWindow(const CAsyncSocketExHelperWindow&) = delete;
  CAsyncSocketExHelperWindow& operator=(const CAsyncSocketExHelperWindow&) = delete;
  virtual ~CAsyncSocketExHelperWindow();

  // Gives `socket` a free slot unless `slotIndex` already names one; 0 when the table
  // is full at kMaxSlots.
  BOOL AddSocket(CAsyncSocketEx* socket, int32_t& slotIndex);
  // Frees the slot and drops its queued notifications; always 1.
  BOOL RemoveSocket(int32_t& slotIndex);

  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND hwnd = nullptr;
  std::unique_ptr<CAsyncSocketEx*[]> slots;
  int32_t slotCapacity = 0;
  int32_t nextSlot = 0;
  int32_t usedSlots = 0;
  SocketThreadData* owner;

 private:
  void OnSocketNotification(int32_t slot, WPARAM wParam, LPARAM lParam);
  void OnConnectEvent(CAsyncSocketEx* socket, int error);
  LRESULT OnResolveResult(WPARAM wParam);
  LRESULT OnSrvResult(LPARAM lParam);
  LRESULT OnTlsaResult(LPARAM lParam);

  // Cleared by the destructor: a notification call may destroy the last object of
  // the thread and with it this window, which the procedure must then leave alone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
