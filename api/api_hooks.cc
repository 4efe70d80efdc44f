#include "api/api_hooks.h"

#include <new>

#include "api/notes_hook.h"

std::deque<ApiHookEntry> g_apiHooks;

void RegisterApiHooks() { g_apiHooks.push_back({kNotesPath, new CApiHookNotes()}); }

void DestroyApiHooks() {
  for (ApiHookEntry& entry : g_apiHooks) {
    delete entry.hook;
    entry.hook = nullptr;
  }
  std::deque<ApiHookEntry>().swap(g_apiHooks);
}

std::unique_ptr<CBodyReader> CApiHooks::ReadBodyWith(const HttpMessage& request) {
  for (const ApiHookEntry& entry : g_apiHooks) {
    if (entry.path != request.path) continue;
    if (auto reader = entry.hook->BodyReader(request, *this)) return reader;
  }
  return nullptr;
}

void CApiHooks::OnRequest(HttpMessage* message, const char* body, uint32_t length) {
  try {
    for (const ApiHookEntry& entry : g_apiHooks) {
      if (entry.path != message->path) continue;
      if (entry.hook->HandleRequest(*message, body, length, *this) >= 0) return;
    }
    SendJsonReply(404, u"Interface not found");
  } catch (const std::bad_alloc&) {
    // Out of memory part-way through an answer: the client gets a closed connection
    // rather than half a reply, and the service goes on. The object is gone after this.
    EndConnection();
  }
}
