// The API endpoints: the hook interface, the process-wide registry of hooks by
// exact request path, and the connection class that routes each request to them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "http/http_socket.h"
#include "platform/win_types.h"

// One endpoint handler. Holds nothing; owned by g_apiHooks. Network thread only.
class CApiHook {
 public:
  virtual ~CApiHook() = default;
  // 0 or more: the request has been answered on `connection`. Negative: declined,
  // so the next hook for the path is tried. `body` is null when the body is empty,
  // else followed by two zero bytes.
  virtual HRESULT HandleRequest(HttpMessage& request, const char* body, unsigned bodyLength,
                                CAsyncHttpSocket& connection) = 0;
  // A reader for the body of `request` (its header block just read), to take it as it
  // arrives instead of keeping it whole for HandleRequest; null for none.
  virtual std::unique_ptr<CBodyReader> BodyReader(const HttpMessage& /*request*/,
                                                  CAsyncHttpSocket& /*connection*/) {
    return nullptr;
  }
};

struct ApiHookEntry {
  std::u16string path;  // compared exactly: case, length and every unit
  CApiHook* hook;       // owned by the registry
};

// In registration order; several entries may share a path. Filled by
// RegisterApiHooks before the listener exists and emptied by DestroyApiHooks after
// it is gone, both on the network thread, so requests never see it change.
extern std::deque<ApiHookEntry> g_apiHooks;

// Appends the entries of every endpoint, each with a new hook object.
void RegisterApiHooks();
// Deletes every hook, first registered first, and empties the registry.
void DestroyApiHooks();

// The service's HTTP connection: a CAsyncHttpSocket whose requests go to the hooks
// instead of the debug page. Owns nothing of its own; owned like any connection by
// its listener. Network thread only.
class CApiHooks : public CAsyncHttpSocket {
 public:
  explicit CApiHooks(CConnectionHost* listener) : CAsyncHttpSocket(listener) {}
  ~CApiHooks() override = default;

  // Tries the hooks registered for the decoded path; none, or all declining, gives
  // the JSON 404 "Interface not found". The method plays no part.
  void OnRequest(HttpMessage* message, const char* body, uint32_t length) override;
  // The body reader of the first hook of the path that has one.
  std::unique_ptr<CBodyReader> ReadBodyWith(const HttpMessage& request) override;
};
