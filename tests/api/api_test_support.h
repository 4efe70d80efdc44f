// Shared pieces of the API tests: a temporary notes database on g_connection, the
// parts of a raw HTTP reply, and a way to put one raw request through a CApiHooks
// connection without a network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/api_hooks.h"
#include "api/json_parse.h"
#include "tests/http/memory_socket.h"

// Opens g_connection on a new file (with the schema unless told otherwise) and
// registers the hooks; undoes both, and deletes the file, at the end.
class TempNotesDatabase {
 public:
  explicit TempNotesDatabase(bool withSchema = true);
  ~TempNotesDatabase();
  TempNotesDatabase(const TempNotesDatabase&) = delete;
  TempNotesDatabase& operator=(const TempNotesDatabase&) = delete;

  const std::filesystem::path& Path() const { return path; }

 private:
  std::filesystem::path path;
};

// One row of the notes table as stored; a NULL text reads "<NULL>".
struct StoredNote {
  int64_t id;
  std::string machineId;  // its text, with its SQL type: "0 integer"
  std::string contactId;
  std::string netClass;
  std::string note;
  int64_t timestamp;
  std::string signature;
};
std::vector<StoredNote> ReadStoredNotes();

// A raw HTTP reply split into its parts.
struct Reply {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name, or "<none>".
  std::string Header(const std::string& name) const;
  // The body as JSON; null when it is not.
  JsonPtr Json() const;
};
Reply ParseReply(const std::string& raw);
// Length of the first complete reply at the start of `raw`, or 0 when there is none
// yet. A reply without Content-Length ends with its header block.
size_t CompleteReplyLength(const std::string& raw);

// Feeds `request` to a new CApiHooks connection that has no socket and returns every
// byte it wrote. With a listener, the connection counts in its memory budget.
std::string MemoryExchange(const std::string& request, CAsyncHttpListener* listener = nullptr);
// The same with the request delivered in `pieces`, one read notification each.
std::string MemoryExchangeInPieces(const std::vector<std::string>& pieces);

// "GET <target> HTTP/1.1" with the given header lines (each without its "\r\n"),
// a Content-Length when there is a body, and the body.
std::string MakeRequest(const std::string& method, const std::string& target,
                        const std::vector<std::string>& headers = {}, const std::string& body = {});
