#include "api/notes_hook.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/notes_body.h"
#include "db/database.h"
#include "db/schema.h"
#include "http/json_reply.h"
#include "platform/clock.h"

namespace {

// The list reply is handed to the connection in pieces of about this size, so that
// what the list holds outside the connection's budget stays small whatever the size
// of a note.
constexpr size_t kListPieceBytes = 64 * 1024;

// Stores one note; the texts are its own, since the request's are freed once it is
// answered and the insert may have to wait for another connection's lock.
class CStoreNote : public CRequestWork {
 public:
  CStoreNote(std::u16string contactId, std::u16string netClass, NotesBodyAnswer texts)
      : contactId(std::move(contactId)), netClass(std::move(netClass)), texts(std::move(texts)) {}

  Next Step(CAsyncHttpSocket& connection) override {
    HRESULT result;
    {
      // The bound texts are not copied: they outlive the command.
      qor::db::CCommand command(g_connection);
      command.Prepare(qor::db::kInsertNote);
      command.BindInt64(1, 0);
      command.BindText(2, contactId.c_str());
      command.BindText(3, netClass.c_str());
      // Null leaves the column NULL; a long text is not measured again.
      command.BindText(4, texts.NoteToBind(), texts.note.size());
      command.BindInt64(5, CurrentCalendarTime());
      command.BindText(6, texts.SignatureToBind(), texts.signature.size());
      result = command.Execute();
    }
    // Nothing is acknowledged before it is committed; a busy insert did nothing.
    if (qor::db::MetLock(g_connection, result) && lockWait.TryAgain(connection.Now()))
      return Next::Retry;
    if (FAILED(result))
      connection.SendJsonReply(500, u"Server Error");
    else
      connection.SendResponseHeaders(204, u"OK");
    return Next::Done;
  }

 private:
  std::u16string contactId, netClass;
  NotesBodyAnswer texts;
  qor::db::CLockWait lockWait;
};

// The reply's body as the place the list's JSON goes.
class CReplyBody : public CJsonSink {
 public:
  explicit CReplyBody(CAsyncHttpSocket& connection) : connection(connection) {}
  bool Take(const char* data, size_t size) override { return connection.AppendBody(data, size); }

 private:
  CAsyncHttpSocket& connection;
};

// The notes of one contact, newest first, written into the reply as they are read.
// Each slice reads on from the last id it wrote, with its own read of the file, so
// the list holds no lock between slices: a note stored meanwhile has a higher id and
// stays out of it. The list is thus the contact's notes as they were when it began.
class CListNotes : public CRequestWork {
 public:
  CListNotes(const std::u16string& contactId, const std::u16string& netClass)
      : contactId(contactId), netClass(netClass) {}

  Next Step(CAsyncHttpSocket& connection) override {
    CReplyBody body(connection);
    CJsonWriter json(body, kListPieceBytes);
    HRESULT step;
    {
      qor::db::CCommand command(g_connection);
      command.Prepare(qor::db::kListNotesBefore);
      command.BindText(1, contactId.c_str());
      command.BindText(2, netClass.c_str());
      command.BindInt64(3, before);
      qor::db::CReader reader(command);
      // A list that could not be read is not an empty one: the client would take
      // the contact for one without notes.
      if (!command.HasStatement()) {
        if (g_connection.LastFailureWasBusy() && lockWait.TryAgain(connection.Now()))
          return Next::Retry;
        return Envelope(connection, 500, u"Server Error");
      }
      while ((step = reader.Read()) == S_OK) {
        lockWait.Reset();
        if (!WriteNote(reader, json)) return Envelope(connection, 503, u"Server busy");
        if (connection.SliceOver()) break;
      }
    }
    if (step == S_OK || (qor::db::IsBusy(step) && lockWait.TryAgain(connection.Now()))) {
      if (!json.Flush()) return Envelope(connection, 503, u"Server busy");
      return step == S_OK ? Next::More : Next::Retry;
    }
    // A step that failed part-way must not pass for the end of the list.
    if (step != S_FALSE) return Envelope(connection, 500, u"Server Error");
    if (!any) return Envelope(connection, 204, u"No content");
    json.Raw("]}");
    if (!json.Flush()) return Envelope(connection, 503, u"Server busy");
    connection.AddResponseHeader(u"Connection", u"Close");
    connection.AddResponseHeader(u"Content-Type", u"application/json");
    connection.AddResponseHeaderNumber(u"Content-Length",
                                       static_cast<int64_t>(connection.BodySize()));
    connection.SendResponseHeaders(200, u"Found");
    return Next::Done;
  }

 private:
  // The envelope in place of the list, whatever of it was made.
  static Next Envelope(CAsyncHttpSocket& connection, int status, const char16_t* text) {
    connection.DropBody();
    connection.SendJsonReply(status, text);
    return Next::Done;
  }

  // The current row as one note object; false when the reply found no room.
  bool WriteNote(qor::db::CReader& reader, CJsonWriter& json) {
    int64_t id = 0, timestamp = 0;
    reader.GetInt64(u"id", id);
    reader.GetInt64(u"timestamp", timestamp);
    json.Raw(any ? ",{\"timestamp\":" : "{\"status\":200,\"response\":[{\"timestamp\":");
    json.Integer(timestamp);
    // The notes table has no column "name", so ownerName is always "".
    static const struct {
      const char* member;
      const char16_t* column;
    } kTexts[] = {{",\"note\":", u"note"},
                  {",\"ownerId\":", u"machineId"},
                  {",\"ownerName\":", u"name"},
                  {",\"signature\":", u"signature"}};
    for (const auto& text : kTexts) {
      json.Raw(text.member);
      std::u16string_view value;
      reader.GetText(text.column, value);
      json.String(value);
    }
    json.Raw("}");
    // Only whole notes count as listed.
    before = id;
    any = true;
    return !json.Failed();
  }

  std::u16string contactId, netClass;
  int64_t before = INT64_MAX;  // the rows still to come have lower ids
  bool any = false;
  qor::db::CLockWait lockWait;
};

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

namespace {

// A notes body, parsed as it arrives: what it holds counts as the request's memory.
class CNotesBodyReader : public CBodyReader {
 public:
  CNotesBodyReader(CAsyncHttpSocket& connection, uint64_t declaredLength)
      : parser([this](uint64_t more) { return Hold(parser.HeldBytes() + more); }, declaredLength),
        connection(connection) {}
  void Take(const char* data, size_t size) override {
    parser.Feed(data, size);
    // A text trimmed at its end gives back what it was given beyond its length.
    if (parser.HeldBytes() < held) Hold(parser.HeldBytes());
  }

  CNotesBodyParser parser;

 private:
  bool Hold(uint64_t bytes) {
    if (!connection.HoldRequestMemory(bytes)) return false;
    held = bytes;
    return true;
  }

  CAsyncHttpSocket& connection;
  uint64_t held = 0;  // what the connection counts for the texts
};

}  // namespace

std::unique_ptr<CBodyReader> CApiHookNotes::BodyReader(const HttpMessage& request,
                                                       uint64_t declaredLength,
                                                       CAsyncHttpSocket& connection) {
  std::u16string contentType;
  // Any other body is never parsed, so it is kept whole, as before.
  if (request.method != u"POST" || FAILED(connection.GetHeader(u"Content-Type", contentType)) ||
      contentType != u"application/json")
    return nullptr;
  return std::make_unique<CNotesBodyReader>(connection, declaredLength);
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
  // The body was parsed as it arrived; one handed over whole is parsed here.
  auto* streamed = dynamic_cast<CNotesBodyReader*>(connection.GetBodyReader());
  std::unique_ptr<CNotesBodyReader> whole;
  if (streamed == nullptr) {
    whole = std::make_unique<CNotesBodyReader>(connection, bodyLength);
    whole->Take(body, bodyLength);
    streamed = whole.get();
  }
  NotesBodyAnswer answer = AnswerNotesBody(streamed->parser);
  switch (answer.outcome) {
    case CNotesBodyParser::Outcome::NoRoom:
      connection.SendJsonReply(503, u"Server busy");
      return;
    case CNotesBodyParser::Outcome::Valid:
      break;
    default:
      connection.SendJsonReply(400, u"Invalid content");
      return;
  }
  // The texts count with the request until it is answered.
  connection.HoldRequestMemory((answer.note.capacity() + answer.signature.capacity()) *
                               sizeof(char16_t));
  connection.Continue(std::make_unique<CStoreNote>(contactId, netClass, std::move(answer)));
}

void CApiHookNotes::List(const std::u16string& contactId, const std::u16string& netClass,
                         CAsyncHttpSocket& connection) {
  connection.Continue(std::make_unique<CListNotes>(contactId, netClass));
}
