// The notes endpoint: POST stores one note about a contact, GET lists the notes of a
// contact, newest first.
#pragma once

#include <string>

#include "api/api_hooks.h"

// Its path; 21 units.
inline constexpr char16_t kNotesPath[] = u"/rovaza/v1/notes.json";

// Holds nothing between requests but the sizes of recent large lists; works on
// g_connection. Owned by g_apiHooks;
// network thread only, like the database connection it uses.
class CApiHookNotes : public CApiHook {
 public:
  // Always 0: every request on the path gets its answer here.
  HRESULT HandleRequest(HttpMessage& request, const char* body, unsigned bodyLength,
                        CAsyncHttpSocket& connection) override;
  // The body of a POST of JSON is parsed as it arrives.
  std::unique_ptr<CBodyReader> BodyReader(const HttpMessage& request,
                                          CAsyncHttpSocket& connection) override;

 private:
  static void Store(const std::u16string& contactId, const std::u16string& netClass,
                    const char* body, unsigned bodyLength, CAsyncHttpSocket& connection);
  static void List(const std::u16string& contactId, const std::u16string& netClass,
                   CAsyncHttpSocket& connection);
};
