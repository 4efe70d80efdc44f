#include "api_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/utf.h"
#include "db/database.h"
#include "db/schema.h"

// Opens the process-wide connection, so only one instance may live at a time. Two random numbers
// in the file name keep concurrent test runs apart. The hooks are registered last: when the open
// fails the constructor throws, the destructor does not run, and no hooks are left behind.
TempNotesDatabase::TempNotesDatabase(bool withSchema) {
  std::random_device random;
  path = std::filesystem::temp_directory_path() /
         ("qor_api_test_" + std::to_string(random()) + std::to_string(random()) + ".db");
  std::u16string widePath = qor::Utf8ToWideString(path.string().c_str());
  if (FAILED(g_connection.Open(widePath.c_str())))
    throw std::runtime_error("cannot open " + path.string());
  if (withSchema) qor::db::CreateSchema(g_connection);
  RegisterApiHooks();
}

TempNotesDatabase::~TempNotesDatabase() {
  DestroyApiHooks();
  // Closed before the removal, because Windows does not ordinarily delete a file that is still
  // open.
  g_connection.Close();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::vector<StoredNote> ReadStoredNotes() {
  qor::db::CCommand command(g_connection);
  // The SQL makes visible what plain text would hide: typeof tells a stored integer 7 ("7
  // integer") from the text ("7 text"), and coalesce tells NULL from an empty string.
  command.Prepare(
      u"SELECT id, machineId || ' ' || typeof(machineId) AS machineId, contactId, netClass, "
      u"coalesce(note, '<NULL>') AS note, timestamp, "
      u"coalesce(signature, '<NULL>') AS signature FROM notes ORDER BY id;");
  qor::db::CReader reader(command);
  std::vector<StoredNote> notes;
  const qor::CString empty;
  qor::CString text;
  auto get = [&](const char16_t* column) {
    reader.GetString(column, text, empty);
    return qor::WideToUtf8String(text.GetText());
  };
  while (reader.Read() == S_OK) {
    StoredNote note{};
    reader.GetInt64(u"id", note.id);
    note.machineId = get(u"machineId");
    note.contactId = get(u"contactId");
    note.netClass = get(u"netClass");
    note.note = get(u"note");
    reader.GetInt64(u"timestamp", note.timestamp);
    note.signature = get(u"signature");
    notes.push_back(note);
  }
  return notes;
}

// Names are compared with case, and the first match wins. The marker sets an absent header apart
// from an empty one.
std::string Reply::Header(const std::string& name) const {
  for (const auto& [headerName, value] : headers)
    if (headerName == name) return value;
  return "<none>";
}

JsonPtr Reply::Json() const { return JsonPtr{ParseJson(body.c_str(), body.size())}; }

// Gives the length of the first whole reply in `raw`, or 0 while more bytes are needed. With a
// header block of 38 bytes and "Content-Length: 2", 39 bytes give 0, while 40 or 45 give 40.
// Without that header the body counts as empty.
size_t CompleteReplyLength(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t headerBlock = end + 4;
  size_t length = 0;
  for (size_t line = raw.find("\r\n") + 2; line < end;) {
    size_t next = raw.find("\r\n", line);
    std::string text = raw.substr(line, next - line);
    if (text.rfind("Content-Length: ", 0) == 0)
      length = std::strtoul(text.c_str() + 16, nullptr, 10);
    line = next + 2;
  }
  return raw.size() >= headerBlock + length ? headerBlock + length : 0;
}

// The body is everything after the blank line, whatever Content-Length says, so surplus bytes show
// up in it. Without a blank line only the status line is filled in.
Reply ParseReply(const std::string& raw) {
  Reply reply;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.statusLine = raw.substr(0, raw.find("\r\n"));
    return reply;
  }
  size_t lineEnd = raw.find("\r\n");
  reply.statusLine = raw.substr(0, lineEnd);
  // The bound is `end + 2` so that the last header, whose line break begins the blank-line
  // sequence, is still within the loop.
  for (size_t line = lineEnd + 2; line < end + 2;) {
    size_t next = raw.find("\r\n", line);
    std::string text = raw.substr(line, next - line);
    size_t colon = text.find(": ");
    if (colon == std::string::npos)
      reply.headers.emplace_back(text, "");
    else
      reply.headers.emplace_back(text.substr(0, colon), text.substr(colon + 2));
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

namespace {

using CMemoryApiConnection = CMemorySocketOf<CApiHooks>;

// Read notifications as the system gives them: one, then another for as long as the
// last one read something and bytes wait unread.
void Readable(CMemoryApiConnection& connection, FakeWire& wire) {
  size_t before;
  do {
    before = wire.bytesRead;
    connection.OnReceive(0);
  } while (wire.bytesRead != before && wire.readPos < wire.input.size());
}

}  // namespace

std::string MemoryExchangeInPieces(const std::vector<std::string>& pieces) {
  FakeWire wire;
  CMemoryApiConnection connection(nullptr, &wire);
  for (const std::string& piece : pieces) {
    wire.input += piece;
    Readable(connection, wire);
  }
  return wire.output;
}

std::string MemoryExchange(const std::string& request, CAsyncHttpListener* listener) {
  FakeWire wire;
  wire.input = request;
  CMemoryApiConnection connection(listener, &wire);
  Readable(connection, wire);
  return wire.output;
}

// Header lines are given without their line ends. Content-Length is added only for a non-empty
// body: "BREW", "/p" and "xy" give "BREW /p HTTP/1.1", "Content-Length: 2", a blank line and "xy".
std::string MakeRequest(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& header : headers) raw += header + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}
