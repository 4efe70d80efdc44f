#include "api/api_hooks.h"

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

void CApiHooks::OnRequest(HttpMessage* message, const char* body, uint32_t length) {
  for (const ApiHookEntry& entry : g_apiHooks) {
    if (entry.path != message->path) continue;
    if (entry.hook->HandleRequest(*message, body, length, *this) >= 0) return;
  }
  SendJsonReply(404, u"Interface not found");
}
