#include "api/json_reply.h"

#include <cstring>

#include "core/utf.h"
#include "http/http_socket.h"

namespace {

// Every JSON body the service sends is written this way.
constexpr size_t kDumpFlags = JSON_COMPACT | JSON_ENCODE_ANY | JSON_ESCAPE_SLASH;

int AppendChunk(const char* chunk, size_t size, void* data) {
  try {
    static_cast<std::string*>(data)->append(chunk, size);
  } catch (...) {
    return -1;
  }
  return 0;
}

char LowerHex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Jansson writes "\u" escapes with upper-case digits; clients of this service see
// lower case. Outside strings there is no backslash, so every one starts an escape.
void LowerEscapeDigits(std::string& text) {
  char* p = text.data();
  char* end = p + text.size();
  while ((p = static_cast<char*>(memchr(p, '\\', static_cast<size_t>(end - p)))) != nullptr) {
    if (p + 1 < end && p[1] == 'u' && end - p >= 6) {
      for (int i = 2; i < 6; ++i) p[i] = LowerHex(p[i]);
      p += 6;
    } else {
      p += 2;
    }
    if (p >= end) break;
  }
}

}  // namespace

json_t* ParseJson(const char* text) {
  if (text == nullptr) return nullptr;
  json_error_t error;
  return json_loads(text, 0, &error);
}

json_t* ParseJson(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  json_error_t error;
  return json_loadb(text, length, 0, &error);
}

json_t* JsonStringFromWide(const char16_t* text) {
  // Short ASCII texts, most of what a list holds, skip the converted copy on the heap.
  char ascii[256];
  size_t n = 0;
  if (text == nullptr) text = u"";
  while (n < sizeof ascii && text[n] != 0 && text[n] < 0x80) {
    ascii[n] = static_cast<char>(text[n]);
    ++n;
  }
  if (text[n] == 0) return json_stringn(ascii, n);

  char* utf8;
  try {
    utf8 = qor::WideToUtf8(text);
  } catch (...) {
    return nullptr;
  }
  json_t* value = json_string(utf8);
  delete[] utf8;
  return value;
}

HRESULT JsonSetMember(json_t* object, const char* key, json_t* value) {
  if (!json_is_object(object)) {
    json_decref(value);
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  return json_object_set_new(object, key, value);
}

bool DumpJson(const json_t* value, std::string& out, size_t sizeHint) {
  out.clear();
  try {
    out.reserve(sizeHint);
  } catch (...) {
    return false;
  }
  if (value == nullptr || json_dump_callback(value, AppendChunk, &out, kDumpFlags) != 0) {
    out.clear();
    return false;
  }
  LowerEscapeDigits(out);
  return true;
}

void CAsyncHttpSocket::SendJsonReply(int status, const char16_t* text) {
  if (text == nullptr) text = u"";
  std::string body;
  if (JsonPtr envelope{json_object()}) {
    // A member that cannot be made is left out; the reply still goes.
    JsonSetMember(envelope.get(), "status", json_integer(status));
    JsonSetMember(envelope.get(), "error", JsonStringFromWide(text));
    DumpJson(envelope.get(), body);
  }
  AddResponseHeader(u"Connection", u"Close");
  AddResponseHeader(u"Content-Type", u"application/json");
  AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(body.size()));
  SendResponseHeaders(status, text);
  if (!body.empty()) SendBody(body.data(), static_cast<int32_t>(body.size()));
}
