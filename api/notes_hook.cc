#include "api/notes_hook.h"

#include <cstdint>
#include <new>
#include <string>

#include "api/json_parse.h"
#include "core/buffer.h"
#include "core/utf.h"
#include "db/database.h"
#include "db/schema.h"
#include "http/json_reply.h"
#include "platform/clock.h"

namespace {

// A JSON string as UTF-16 to bind, kept in `text`; null when the value is not a
// string. Bound as UTF-8, SQLite's own conversion into a UTF-16 file would turn U+FFFE
// and U+FFFF into U+FFFD; every other text gives the same units either way. SQLite
// takes a leading U+FEFF or U+FFFE for a byte-order mark and removes it, so a text
// that starts with one gets one of its own, in native order, for SQLite to remove.
const char16_t* Utf16ToBind(const json_t* value, std::u16string& text) {
  if (!json_is_string(value)) return nullptr;
  text = qor::Utf8ToWideString(json_string_value(value));
  if (!text.empty() && (text[0] == u'\uFEFF' || text[0] == u'\uFFFE'))
    text.insert(text.begin(), u'\uFEFF');
  return text.c_str();
}

// The list reply body from the reader's rows, or false when a step failed part-way:
// a partial list must not pass for the whole one.
bool BuildNotes(qor::db::CReader& reader, std::string& body) {
  // Refilled row by row, so their blocks are reused.
  qor::CString note, machineId, name, signature;
  const qor::CString empty;
  int64_t timestamp = 0;
  body = "{\"status\":200,\"response\":[";
  const char* itemStart = "{\"timestamp\":";
  HRESULT step;
  while ((step = reader.Read()) == S_OK) {
    reader.GetString(u"note", note, empty);
    reader.GetString(u"machineId", machineId, empty);
    // The notes table has no column "name", so this is always "" (ownerName).
    reader.GetString(u"name", name, empty);
    reader.GetInt64(u"timestamp", timestamp);
    reader.GetString(u"signature", signature, empty);

    body += itemStart;
    itemStart = ",{\"timestamp\":";
    AppendJsonInteger(body, timestamp);
    body += ",\"note\":";
    AppendJsonString(body, note.GetText());
    body += ",\"ownerId\":";
    AppendJsonString(body, machineId.GetText());
    body += ",\"ownerName\":";
    AppendJsonString(body, name.GetText());
    body += ",\"signature\":";
    AppendJsonString(body, signature.GetText());
    body += '}';
  }
  body += "]}";
  return step == S_FALSE && body.size() <= static_cast<size_t>(INT32_MAX);
}

bool BuildList(qor::db::CReader& reader, std::string& body) {
  try {
    return BuildNotes(reader, body);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

HRESULT CApiHookNotes::HandleRequest(HttpMessage& request, const char* body, unsigned bodyLength,
                                     CAsyncHttpSocket& connection) {
  std::u16string mid, contactId, netClass;  // mid only has to be there
  if (FAILED(connection.GetParameter(u"mid", mid))) {
    connection.SendJsonReply(400, u"Missing machine id");
  } else if (FAILED(connection.GetParameter(u"contactId", contactId)) ||
             FAILED(connection.GetParameter(u"netClass", netClass))) {
    connection.SendJsonReply(400, u"Missing contact id");
  } else if (contactId.find(u'\0') != std::u16string::npos ||
             netClass.find(u'\0') != std::u16string::npos) {
    // Bound as terminated texts, "a%00b" would be stored as "a": another contact's.
    connection.SendJsonReply(400, u"Invalid contact id");
  } else if (request.method == u"POST") {
    Store(contactId, netClass, body, bodyLength, connection);
  } else if (request.method == u"GET") {
    List(contactId, netClass, connection);
  } else {
    connection.SendJsonReply(400, u"Invalid Request");
  }
  return 0;
}

void CApiHookNotes::Store(const std::u16string& contactId, const std::u16string& netClass,
                          const char* body, unsigned bodyLength, CAsyncHttpSocket& connection) {
  std::u16string contentType;
  if (FAILED(connection.GetHeader(u"Content-Type", contentType))) {
    connection.SendJsonReply(400, u"Missing Content-Type");
    return;
  }
  if (contentType != u"application/json") {
    connection.SendJsonReply(400, u"Invalid Content-Type");
    return;
  }
  // C clients often send a text with its terminating zero, so zero bytes at the end
  // are dropped; anything else after a zero byte stays an error, parsed by length.
  while (bodyLength > 0 && body[bodyLength - 1] == '\0') --bodyLength;
  // The document counts in the memory budget with its request, and may take only
  // what a body of its size needs: one of many small values would otherwise cost
  // seconds and hundreds of megabytes.
  CJsonMemoryLimit limit(JsonMemoryCap(bodyLength), kMaxJsonAllocations, &connection);
  JsonPtr document{ParseJson(body, bodyLength)};
  if (!document) {
    switch (limit.GetRefusal()) {
      case CJsonMemoryLimit::Refusal::TooLarge:
        connection.SendJsonReply(413, u"Content too large");
        break;
      case CJsonMemoryLimit::Refusal::NoRoom:
        connection.SendJsonReply(503, u"Server busy");
        break;
      case CJsonMemoryLimit::Refusal::None:
        connection.SendJsonReply(400, u"Invalid content");
        break;
    }
    return;
  }
  const json_t* note = json_object_get(document.get(), "note");
  const json_t* signature = json_object_get(document.get(), "signature");
  if (note == nullptr || signature == nullptr) {
    connection.SendJsonReply(400, u"Invalid content");
    return;
  }

  // The texts are copied out, so the document need not wait for the insert: a
  // large note is then held twice at most, not three times.
  std::u16string noteText, signatureText;
  const char16_t* noteBound = Utf16ToBind(note, noteText);  // null leaves the column NULL
  const char16_t* signatureBound = Utf16ToBind(signature, signatureText);
  document.reset();
  HRESULT result;
  {
    // The bound texts are not copied: they and the ids outlive the command.
    qor::db::CCommand command(g_connection);
    command.Prepare(qor::db::kInsertNote);
    command.BindInt64(1, 0);
    command.BindText(2, contactId.c_str());
    command.BindText(3, netClass.c_str());
    command.BindText(4, noteBound);
    command.BindInt64(5, CurrentCalendarTime());
    command.BindText(6, signatureBound);
    result = command.Execute();
  }
  if (FAILED(result))
    connection.SendJsonReply(500, u"Server Error");
  else
    connection.SendResponseHeaders(204, u"OK");
}

void CApiHookNotes::List(const std::u16string& contactId, const std::u16string& netClass,
                         CAsyncHttpSocket& connection) {
  // The counting run and the reading run see the same rows, under one lock.
  qor::db::CTransaction transaction(g_connection);
  qor::db::CCommand command(g_connection);
  command.Prepare(qor::db::kListNotes);
  command.BindText(1, contactId.c_str());
  command.BindText(2, netClass.c_str());
  qor::db::CReader reader(command);
  int32_t count = 0;
  // A list that could not be counted is not an empty one: the client would take the
  // contact for one without notes.
  if (!command.HasStatement() || FAILED(reader.CountRows(count))) {
    connection.SendJsonReply(500, u"Server Error");
    return;
  }
  if (count == 0) {
    connection.SendJsonReply(204, u"No content");
    return;
  }

  std::string body;
  if (!BuildList(reader, body)) {
    connection.SendJsonReply(500, u"Server Error");
    return;
  }
  connection.AddResponseHeader(u"Connection", u"Close");
  connection.AddResponseHeader(u"Content-Type", u"application/json");
  connection.AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(body.size()));
  connection.SendResponseHeaders(200, u"Found");
  connection.SendBody(body.data(), static_cast<int32_t>(body.size()));
}
