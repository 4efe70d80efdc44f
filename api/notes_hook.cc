#include "api/notes_hook.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "api/notes_body.h"
#include "core/intrusive_list.h"
#include "db/database.h"
#include "db/schema.h"
#include "http/http_limits.h"
#include "http/json_reply.h"
#include "platform/clock.h"

namespace {

// The list reply is handed to the connection in pieces of about this size, so that
// what the list holds outside the connection's budget stays small whatever the size
// of a note.
constexpr size_t kListPieceBytes = 64 * 1024;
// A note whose texts are longer than this (in UTF-16 units) may take more than a
// slice to write: it is copied out of the database's row, counted with the request,
// and written over as many slices as it takes.
constexpr size_t kLargeRowUnits = 64 * 1024;

// Notes stored together at most: the notes of a group are inserted in one
// transaction and committed with one sync of the disk. A group holds no more text
// than the longest note, so that its inserts hold the thread no longer than one
// large note's would.
constexpr size_t kGroupNotes = 256;
constexpr uint64_t kGroupTextBytes = uint64_t{2} * kMaxBodyLength;

#ifdef QOR_CALL_TIMES
// An instrumented build says at the end how many notes were stored in how many
// commits, and how large the groups were.
struct CGroupSizes {
  uint64_t commits = 0, notes = 0, bySize[4] = {};  // 1, 2-7, 8-63, 64 and more
  void Committed(size_t size) {
    ++commits;
    notes += size;
    ++bySize[size == 1 ? 0 : size < 8 ? 1 : size < 64 ? 2 : 3];
  }
  ~CGroupSizes() {
    fprintf(stderr,
            "notes: %llu in %llu commits; groups of 1: %llu, 2-7: %llu, 8-63: %llu, 64+: %llu\n",
            static_cast<unsigned long long>(notes), static_cast<unsigned long long>(commits),
            static_cast<unsigned long long>(bySize[0]), static_cast<unsigned long long>(bySize[1]),
            static_cast<unsigned long long>(bySize[2]), static_cast<unsigned long long>(bySize[3]));
  }
} g_groupSizes;
#endif

// Stores one note; the texts are its own, since the request's are freed once it is
// answered and the insert may have to wait for another connection's lock. The store
// whose turn comes first leads a group: the stores whose turns would come next, in
// the fair queue's order, join it as they run within its turn; it inserts them all in
// one transaction, commits once, and answers each only once that has succeeded. A
// store that finds none waiting is inserted at once, alone.
class CStoreNote : public CRequestWork {
 public:
  CStoreNote(std::u16string contactId, std::u16string netClass, NotesBodyAnswer texts)
      : contactId(std::move(contactId)), netClass(std::move(netClass)), texts(std::move(texts)) {}
  ~CStoreNote() override {
    // A member whose connection ended is no longer stored; a leader that ends hands
    // its members back to the queue, each to be stored on its own turn.
    if (leader) {
      leader->members.Remove(*this);
      leader->textBytes -= TextBytes();
    }
    while (CStoreNote* member = members.PopFront()) {
      member->leader = nullptr;
      member->connection->ResumeWorkLater();
    }
  }

  Next Step(CAsyncHttpSocket& on) override {
    connection = &on;
    if (answered) return Answer();
    // One that leads a group of its own already stores that.
    if (gathering != nullptr && gathering != this && members.Empty()) return gathering->Join(*this);
    if (!gathered) {
      gathered = true;
      gathering = this;
      on.RunAlong([](CAsyncHttpSocket& c) { return gathering->Wants(c); }, kGroupNotes - 1);
      gathering = nullptr;
    }
    // The thread clock is read only for a group, whose members pay their parts.
    bool grouped = !members.Empty();
    uint64_t start = grouped ? on.ThreadNowUs() : 0;
    HRESULT result = grouped ? InsertGroup() : Insert();
    // Nothing is acknowledged before it is committed; a busy insert did nothing.
    if (qor::db::MetLock(g_connection, result) && lockWait.TryAgain(on.Now())) return Next::Retry;
#ifdef QOR_CALL_TIMES
    if (SUCCEEDED(result)) g_groupSizes.Committed(members.Size() + 1);
#endif
    // Each pays its part of the inserts and the commit; each is answered in its turn.
    uint64_t share = grouped ? (on.ThreadNowUs() - start) / (members.Size() + 1) : 0;
    while (CStoreNote* member = members.PopFront()) {
      member->leader = nullptr;
      member->outcome = result;
      member->answered = true;
      on.ChargeAlong(*member->connection, share);
      member->connection->ResumeWork();
    }
    outcome = result;
    return Answer();
  }
  uint32_t RetryAfterMs() const override { return lockWait.DelayMs(); }

 private:
  // Whether the group leading now takes `c`: a POST of a note, while there is room.
  bool Wants(CAsyncHttpSocket& c) const {
    return members.Size() + 1 < kGroupNotes && TextBytes() + textBytes < kGroupTextBytes &&
           c.GetRequest().method == u"POST" && c.GetRequest().path == kNotesPath;
  }
  // `member`'s turn has come within this leader's: it waits for the commit.
  Next Join(CStoreNote& member) {
    uint64_t bytes = member.TextBytes();
    if (members.Size() + 1 >= kGroupNotes || TextBytes() + textBytes + bytes > kGroupTextBytes)
      return Next::More;  // the group is full: its own turn comes later
    textBytes += bytes;
    member.leader = this;
    members.PushBack(member);
    return Next::Joined;
  }
  uint64_t TextBytes() const { return (texts.note.size() + texts.signature.size()) * 2; }

  Next Answer() {
    if (FAILED(outcome))
      connection->SendJsonReply(500, u"Server Error");
    else
      connection->SendResponseHeaders(204, u"OK");
    return Next::Done;
  }

  HRESULT Insert() {
    // The bound texts are not copied: they outlive the command.
    qor::db::CCommand command(g_connection);
    command.Prepare(qor::db::kInsertNote);
    return Bind(command).Execute();
  }
  qor::db::CCommand& Bind(qor::db::CCommand& command) const {
    command.BindInt64(1, 0);
    command.BindText(2, contactId.c_str());
    command.BindText(3, netClass.c_str());
    // Null leaves the column NULL; a long text is not measured again.
    command.BindText(4, texts.NoteToBind(), texts.note.size());
    command.BindInt64(5, CurrentCalendarTime());
    command.BindText(6, texts.SignatureToBind(), texts.signature.size());
    return command;
  }
  // This note and its members' in one transaction; any failure undoes all of them.
  HRESULT InsertGroup() {
    HRESULT result = qor::db::Execute(g_connection, u"BEGIN");
    if (FAILED(result)) return result;
    {
      qor::db::CCommand command(g_connection);
      result = command.Prepare(qor::db::kInsertNote);
      if (SUCCEEDED(result)) result = Bind(command).Execute();
      for (CStoreNote& member : members) {
        if (FAILED(result)) break;
        result = member.Bind(command).Execute();
      }
    }
    if (SUCCEEDED(result)) result = qor::db::Execute(g_connection, u"COMMIT");
    // A commit that met a lock leaves the transaction open: it would show its notes
    // to lists before they are stored.
    if (FAILED(result)) qor::db::Execute(g_connection, u"ROLLBACK");
    return result;
  }

  // The leader gathering its group now, if any.
  static CStoreNote* gathering;

  std::u16string contactId, netClass;
  NotesBodyAnswer texts;
  qor::db::CLockWait lockWait;
  CAsyncHttpSocket* connection = nullptr;  // the one whose work this is
  bool gathered = false;                   // it has led, or tried to
  bool answered = false;                   // its leader has stored it: `outcome`
  HRESULT outcome = S_OK;
  CStoreNote* leader = nullptr;  // the group it has joined
  qor::CListLink<CStoreNote> memberLink;
  qor::CIntrusiveList<CStoreNote, &CStoreNote::memberLink> members;  // those that joined it
  uint64_t textBytes = 0;                                            // its members' texts
};

CStoreNote* CStoreNote::gathering = nullptr;

// The reply's body as the place the list's JSON goes; `offered` counts what it was
// given, taken or not.
class CReplyBody : public CJsonSink {
 public:
  CReplyBody(CAsyncHttpSocket& connection, uint64_t& offered)
      : connection(connection), offered(offered) {}
  bool Take(const char* data, size_t size) override {
    offered += size;
    return connection.AppendBody(data, size);
  }

 private:
  CAsyncHttpSocket& connection;
  uint64_t& offered;
};

// How large the last list of a contact came to, for the contacts whose lists go to
// reply files, so that a list takes the room it will need before it is made, or
// waits for it: notes are only added, so a list is at least as long as the last one
// was. Network thread only.
class CListSizes {
 public:
  // Contacts remembered at most, the least recently listed forgotten first; a longer
  // contact id is not remembered at all.
  static constexpr size_t kRemembered = 256;
  static constexpr size_t kLongestKey = 512;

  static CListSizes& Of() {
    static CListSizes sizes;
    return sizes;
  }
  // 0 when it is not known.
  uint64_t Known(const std::u16string& key) {
    auto found = where.find(key);
    if (found == where.end()) return 0;
    order.splice(order.end(), order, found->second);
    return found->second->second;
  }
  // A list of `key` came to `size` bytes, or (not `whole`) would have come to more.
  void Note(const std::u16string& key, uint64_t size, bool whole) {
    if (size <= kSpoolThreshold || key.size() > kLongestKey) return;
    auto found = where.find(key);
    if (found != where.end()) {
      if (whole || size > found->second->second) found->second->second = size;
      order.splice(order.end(), order, found->second);
      return;
    }
    order.emplace_back(key, size);
    where[key] = std::prev(order.end());
    if (order.size() > kRemembered) {
      where.erase(order.front().first);
      order.pop_front();
    }
  }

 private:
  std::list<std::pair<std::u16string, uint64_t>> order;  // least recently listed first
  std::unordered_map<std::u16string, std::list<std::pair<std::u16string, uint64_t>>::iterator>
      where;
};

// The notes of one contact, newest first, written into the reply as they are read.
// Each slice reads on from the last id it wrote, with its own read of the file, so
// the list holds no lock between slices: a note stored meanwhile has a higher id and
// stays out of it. The list is thus the contact's notes as they were when it began.
class CListNotes : public CRequestWork {
 public:
  CListNotes(const std::u16string& contactId, const std::u16string& netClass)
      : contactId(contactId), netClass(netClass), key(contactId + u'\0' + netClass) {}

  Next Step(CAsyncHttpSocket& connection) override {
    // A list that will not find room is not made only to be dropped: it takes what it
    // will need first, or waits for it while others leave.
    if (!begun && !connection.ReserveBody(CListSizes::Of().Known(key))) {
      if (!roomWait.TryAgain(connection.Now())) return Envelope(connection, 503, u"Server busy");
      return Next::Retry;
    }
    begun = true;
    CReplyBody body(connection, offered);
    CJsonWriter json(body, kListPieceBytes);
    // A large note goes on where the last slice left it.
    if (row.Started()) {
      if (!WriteRow(json, connection)) return NoRoom(connection);
      if (row.Started()) return json.Flush() ? Next::More : NoRoom(connection);
    }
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
        if (!TakeRow(reader, connection) || !WriteRow(json, connection)) return NoRoom(connection);
        if (connection.SliceOver()) break;
      }
    }
    if (step == S_OK || (qor::db::IsBusy(step) && lockWait.TryAgain(connection.Now()))) {
      if (!json.Flush()) return NoRoom(connection);
      return step == S_OK ? Next::More : Next::Retry;
    }
    // A step that failed part-way must not pass for the end of the list.
    if (step != S_FALSE) return Envelope(connection, 500, u"Server Error");
    if (!any) return Envelope(connection, 204, u"No content");
    json.Raw("]}");
    if (!json.Flush()) return NoRoom(connection);
    CListSizes::Of().Note(key, offered, true);
    connection.AddResponseHeader(u"Connection", u"Close");
    connection.AddResponseHeader(u"Content-Type", u"application/json");
    connection.AddResponseHeaderNumber(u"Content-Length",
                                       static_cast<int64_t>(connection.BodySize()));
    connection.SendResponseHeaders(200, u"Found");
    return Next::Done;
  }
  uint32_t RetryAfterMs() const override {
    return begun ? lockWait.DelayMs() : kRoomRetryMs;
  }

 private:
  // A list that waits for the room it needs looks again this often, for this long;
  // then its client is told 503 rather than nothing.
  static constexpr uint32_t kRoomRetryMs = 50;
  static constexpr ULONGLONG kRoomWaitMs = 10 * 1000;

  // The envelope in place of the list, whatever of it was made.
  static Next Envelope(CAsyncHttpSocket& connection, int status, const char16_t* text) {
    connection.DropBody();
    connection.SendJsonReply(status, text);
    return Next::Done;
  }

  // 503 in place of a list that found no room, which the next list of the contact
  // needs at least as well.
  Next NoRoom(CAsyncHttpSocket& connection) {
    CListSizes::Of().Note(key, offered, false);
    return Envelope(connection, 503, u"Server busy");
  }

  // The texts of a note object, with the columns they come from. The notes table has
  // no column "name", so ownerName is always "".
  static constexpr int kTexts = 4;
  static constexpr const char* kMembers[kTexts] = {",\"note\":\"", "\",\"ownerId\":\"",
                                                   "\",\"ownerName\":\"", "\",\"signature\":\""};
  static constexpr const char16_t* kColumns[kTexts] = {u"note", u"machineId", u"name",
                                                       u"signature"};

  // The note being written, and how far.
  struct Row {
    int64_t id = 0, timestamp = 0;
    std::u16string_view texts[kTexts];  // where the database holds them, or `copies`
    std::u16string copies[kTexts];      // a large note's own texts
    int text = -1;                      // -1: not begun; kTexts: nothing more
    size_t offset = 0;                  // units of texts[text] written
    bool large = false;                 // copied, and written over several slices
    bool Started() const { return text >= 0; }
  };

  // The current row; a large one is copied, so that it can be written over several
  // slices. False when its copy finds no room.
  bool TakeRow(qor::db::CReader& reader, CAsyncHttpSocket& connection) {
    reader.GetInt64(u"id", row.id);
    reader.GetInt64(u"timestamp", row.timestamp);
    size_t units = 0;
    for (int i = 0; i < kTexts; ++i) {
      reader.GetText(kColumns[i], row.texts[i]);
      units += row.texts[i].size();
    }
    row.text = 0;
    row.offset = 0;
    row.large = units > kLargeRowUnits;
    if (!row.large) return true;
    if (!connection.HoldRequestMemory(units * sizeof(char16_t))) return false;
    for (int i = 0; i < kTexts; ++i) {
      row.copies[i].assign(row.texts[i]);
      row.texts[i] = row.copies[i];
    }
    return true;
  }

  // Writes the row on until it is done (it is then no longer Started) or, for a large
  // one, the slice is over; false when the reply found no room.
  bool WriteRow(CJsonWriter& json, CAsyncHttpSocket& connection) {
    if (row.text == 0 && row.offset == 0) {
      json.Raw(any ? ",{\"timestamp\":" : "{\"status\":200,\"response\":[{\"timestamp\":");
      json.Integer(row.timestamp);
      json.Raw(kMembers[0]);
    }
    // Most notes: each text in one piece, each ending at its first zero unit.
    for (; !row.large && row.text < kTexts; ++row.text) {
      if (row.text > 0) json.Raw(kMembers[row.text]);
      json.Text(row.texts[row.text]);
    }
    for (; row.text < kTexts; ++row.text, row.offset = 0) {
      if (row.offset == 0 && row.text > 0) json.Raw(kMembers[row.text]);
      std::u16string_view text = row.texts[row.text];
      while (row.offset < text.size()) {
        size_t n = CJsonWriter::PieceOf(text, row.offset);
        // A text ends at its first zero unit.
        row.offset = json.Text(text.substr(row.offset, n)) ? row.offset + n : text.size();
        if (json.Failed()) return false;
        if (row.large && row.offset < text.size() && connection.SliceOver()) return true;
      }
    }
    json.Raw("\"}");
    // Only whole notes count as listed.
    before = row.id;
    any = true;
    row.text = -1;
    if (row.large) {
      for (std::u16string& copy : row.copies) std::u16string().swap(copy);
      connection.HoldRequestMemory(0);
    }
    return !json.Failed();
  }

  std::u16string contactId, netClass;
  std::u16string key;          // the contact, as CListSizes knows it
  int64_t before = INT64_MAX;  // the rows still to come have lower ids
  bool begun = false;          // it has its room and has begun
  qor::db::CLockWait roomWait{kRoomWaitMs};  // for room: the same clock as for a lock
  uint64_t offered = 0;    // bytes of the list made so far
  bool any = false;
  Row row;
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
  explicit CNotesBodyReader(CAsyncHttpSocket& connection)
      : parser([this](uint64_t more) { return Hold(parser.HeldBytes() + more); }),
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
                                                       CAsyncHttpSocket& connection) {
  std::u16string contentType;
  // Any other body is never parsed, so it is kept whole, as before.
  if (request.method != u"POST" || FAILED(connection.GetHeader(u"Content-Type", contentType)) ||
      contentType != u"application/json")
    return nullptr;
  return std::make_unique<CNotesBodyReader>(connection);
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
    whole = std::make_unique<CNotesBodyReader>(connection);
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
