// Stand-in for the socket layer while it is not built: the base operations of a
// socket that never has a handle. Linked only when qor_net has no sources.
#include "net/async_socket.h"
#include "net/resolve.h"

// Operations that would accept, connect by address or move bytes fail at once, and the
// notification handlers do nothing, so an object here keeps only the fields that Close resets.
// Receive and Send report SOCKET_ERROR rather than 0, which a caller would read as the end of the
// stream.
CAsyncSocketEx::CAsyncSocketEx() = default;
CAsyncSocketEx::~CAsyncSocketEx() { Close(1); }
BOOL CAsyncSocketEx::Accept(CAsyncSocketEx&, SOCKADDR*, int*) { return FALSE; }
void CAsyncSocketEx::Close(int) {
  pendingEvents = 0;
  // Must run before the handle is overwritten below. Without a handle the state survives Close: an
  // object in Aborted stays Aborted, while the other fields are reset either way.
  if (socketHandle != INVALID_SOCKET) state = SocketState::None;
  socketHandle = INVALID_SOCKET;
  family = 0;
  bindAddress.reset();
  bindPort = 0;
  closePending = false;
}
BOOL CAsyncSocketEx::UseResolvedAddresses(ResolveResult*) { return FALSE; }
BOOL CAsyncSocketEx::Connect(const SOCKADDR*, int) { return FALSE; }
BOOL CAsyncSocketEx::Connect(const char16_t*, unsigned, int) { return FALSE; }
BOOL CAsyncSocketEx::ConnectNextCandidate() { return FALSE; }
void CAsyncSocketEx::OnHostResolved(const char16_t*, ResolveResult*) {}
BOOL CAsyncSocketEx::ConnectSrv(const char16_t*, const char16_t*, unsigned, int) { return TRUE; }
int CAsyncSocketEx::Receive(void*, int, int) { return SOCKET_ERROR; }
int CAsyncSocketEx::Send(const void*, int, int) { return SOCKET_ERROR; }
void CAsyncSocketEx::OnSrvResolved() {}
void CAsyncSocketEx::OnSrvTarget(const SrvEntry*) {}
void CAsyncSocketEx::OnAccept(int) {}
void CAsyncSocketEx::OnClose(int) {}
void CAsyncSocketEx::OnConnect(int) {}
void CAsyncSocketEx::OnReceive(int) {}
void CAsyncSocketEx::OnSend(int) {}
int CAsyncSocketEx::OnLayerCallback(void*, int, WPARAM, LPARAM) { return 0; }
int CAsyncSocketEx::DispatchLayerCallbacks(std::deque<void*>&) { return 0; }
