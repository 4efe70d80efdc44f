// Placeholder for the connect side of CAsyncSocketEx: every operation fails with
// WSAEOPNOTSUPP and frees what it is handed. Replaced as a whole by the real
// resolution and connect code.
#include "net/async_socket.h"
#include "net/resolve.h"

namespace {

BOOL NotSupported() {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

}  // namespace

BOOL CAsyncSocketEx::Connect(const SOCKADDR*, int) { return NotSupported(); }
BOOL CAsyncSocketEx::Connect(const char16_t*, unsigned, int) { return NotSupported(); }
BOOL CAsyncSocketEx::ConnectNextCandidate() { return NotSupported(); }
BOOL CAsyncSocketEx::UseResolvedAddresses(ResolveResult*) { return NotSupported(); }
BOOL CAsyncSocketEx::ConnectSrv(const char16_t*, const char16_t*, unsigned, int) {
  return NotSupported();
}
BOOL CAsyncSocketEx::MakeSocket(int) { return NotSupported(); }

// The sender owns the result.
void CAsyncSocketEx::HandleResolveResult(ResolveResult*) {}
void CAsyncSocketEx::HandleSrvResult(SrvResult* result) { delete result; }
void CAsyncSocketEx::HandleTlsaResult(TlsaRecord* record) { tlsaRecord.reset(record); }
bool CAsyncSocketEx::RetryNextCandidate() { return false; }
