#include "api/notes_hook.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "core/utf.h"
#include "db/database.h"
#include "db/schema.h"
#include "failing_vfs.h"
#include "http/http_limits.h"
#include "http/http_listener.h"
#include "loopback_server.h"
#include "platform/clock.h"

namespace {

const std::string kJson = "Content-Type: application/json";

std::string Notes(const std::string& query) { return "/rovaza/v1/notes.json?" + query; }

std::string NoteBody(const std::string& note, const std::string& signature) {
  JsonPtr body{json_pack("{s:s,s:s}", "note", note.c_str(), "signature", signature.c_str())};
  // Into our own buffer: Jansson's blocks carry the service's size header, and
  // json_dumps would hand one to free().
  std::string text(json_dumpb(body.get(), nullptr, 0, JSON_COMPACT), '\0');
  json_dumpb(body.get(), text.data(), text.size(), JSON_COMPACT);
  return text;
}

class NotesEndpointTest : public ::testing::Test {
 protected:
  Reply Post(const std::string& query, const std::string& body) {
    return ParseReply(server.Exchange(MakeRequest("POST", Notes(query), {kJson}, body)));
  }
  Reply Get(const std::string& query) {
    return ParseReply(server.Exchange(MakeRequest("GET", Notes(query))));
  }
  // The "response" array of a 200 list reply, checked for its frame.
  JsonPtr ListOf(const std::string& query) {
    Reply reply = Get(query);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 Found");
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Connection", "Close"},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(reply.body.size())}};
    EXPECT_EQ(reply.headers, headers);
    JsonPtr body{reply.Json()};
    EXPECT_EQ(json_object_size(body.get()), 2u) << reply.body;
    EXPECT_EQ(json_integer_value(json_object_get(body.get(), "status")), 200);
    json_t* list = json_object_get(body.get(), "response");
    EXPECT_TRUE(json_is_array(list)) << reply.body;
    return JsonPtr{json_incref(list)};
  }

  TempNotesDatabase database;
  LoopbackServer server;
};

std::string Text(const json_t* object, const char* key) {
  const json_t* value = json_object_get(object, key);
  return json_is_string(value) ? json_string_value(value) : "<not a string>";
}

// Every answer of the endpoint, including which check wins when several fail.
TEST_F(NotesEndpointTest, AnswersEveryRequestInTheOrderOfItsChecks) {
  const std::string all = "mid=m&contactId=c&netClass=n";
  const std::string valid = "{\"note\":\"a\",\"signature\":\"s\"}";
  // The body ends at its first zero byte.
  const std::string endsEarly = std::string("{\"note\":\"a\",\"signature\":null") + '\0' + "}";
  struct Case {
    std::string method;
    std::string query;
    std::vector<std::string> headers;
    std::string body;
    std::string status;  // status code and reason text
  } cases[] = {
      // Parameters first, whatever else is wrong.
      {"POST", "contactId=c", {"Content-Type: text/plain"}, "[", "400 Missing machine id"},
      {"PUT", "contactId=c&netClass=n&mid", {}, "", "400 Missing machine id"},
      {"GET", "mid=m&netClass=n", {}, "", "400 Missing contact id"},
      {"GET", "mid=m&contactId=c", {}, "", "400 Missing contact id"},
      {"POST", "mid=m&contactId=c", {}, "[", "400 Missing contact id"},
      {"HEAD", "mid=m", {}, "", "400 Missing contact id"},
      {"GET", "MID=m&CONTACTID=c&NetClass=n", {}, "", "204 No content"},
      {"GET", "mid=&contactId=c&netClass=n", {}, "", "204 No content"},
      // A decoded zero byte would cut an id short; the machine id is not used.
      {"GET", "mid=m&contactId=nul%00x&netClass=n", {}, "", "400 Invalid contact id"},
      {"POST", "mid=m&contactId=c&netClass=n%00", {kJson}, valid, "400 Invalid contact id"},
      {"PUT", "mid=m&contactId=%00&netClass=n", {}, "", "400 Invalid contact id"},
      {"GET", "mid=%00&contactId=c&netClass=n", {}, "", "204 No content"},
      // Methods are compared exactly.
      {"get", all, {}, "", "400 Invalid Request"},
      {"PUT", all, {kJson}, valid, "400 Invalid Request"},
      {"DELETE", all, {}, "", "400 Invalid Request"},
      {"HEAD", all, {}, "", "400 Invalid Request"},
      {"post", all, {kJson}, valid, "400 Invalid Request"},
      // Content-Type before the body, and only the exact value.
      {"POST", all, {}, "[", "400 Missing Content-Type"},
      {"POST",
       all,
       {"Content-Type: application/json; charset=utf-8"},
       valid,
       "400 Invalid Content-Type"},
      {"POST", all, {"Content-Type: application/json "}, valid, "400 Invalid Content-Type"},
      {"POST", all, {"Content-Type: Application/JSON"}, valid, "400 Invalid Content-Type"},
      {"POST", all, {"Content-Type: text/plain", kJson}, valid, "400 Invalid Content-Type"},
      {"POST", all, {"content-type: application/json"}, valid, "204 OK"},
      // Bodies.
      {"POST", all, {kJson}, "", "400 Invalid content"},
      {"POST", all, {kJson}, "[" + valid + "]", "400 Invalid content"},
      {"POST", all, {kJson}, "\"a\"", "400 Invalid content"},
      {"POST", all, {kJson}, valid + " x", "400 Invalid content"},
      {"POST", all, {kJson}, endsEarly, "400 Invalid content"},
      {"POST", all, {kJson}, "{\"note\":\"a\"}", "400 Invalid content"},
      {"POST", all, {kJson}, "{\"signature\":\"s\"}", "400 Invalid content"},
      {"POST", all, {kJson}, "{\"note\":\"\xff\",\"signature\":\"s\"}", "400 Invalid content"},
      {"POST", all, {kJson}, "{\"note\":\"a\\u0000\",\"signature\":\"s\"}", "400 Invalid content"},
      {"POST", all, {kJson}, "{\"note\":12,\"signature\":null,\"more\":[1]}", "204 OK"},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query + " " + c.body);
    Reply reply =
        ParseReply(server.Exchange(MakeRequest(c.method, Notes(c.query), c.headers, c.body)));
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 " + c.status);
    if (c.status == "204 OK") {
      ++stored;
      // The one header: the server ends every connection and says so.
      ASSERT_EQ(reply.headers.size(), 1u);
      EXPECT_EQ(reply.Header("Connection"), "Close");
      continue;
    }
    // Every other answer is the envelope, its text repeating the reason.
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
    JsonPtr body{reply.Json()};
    std::string text = c.status.substr(4);
    EXPECT_EQ(Text(body.get(), "error"), text);
    EXPECT_EQ(json_integer_value(json_object_get(body.get(), "status")),
              std::stoi(c.status.substr(0, 3)));
  }
  EXPECT_EQ(ReadStoredNotes().size(), stored);
}

// The body is read as a C text: a document sent with its terminating zero, or
// followed by a zero and anything, is stored; one cut short by a zero is not.
TEST_F(NotesEndpointTest, ReadsABodyUpToItsFirstZeroByte) {
  const std::string valid = NoteBody("kept", "s");
  const std::string zero(1, '\0');
  const struct {
    std::string body;
    const char* status;
  } cases[] = {
      {valid + zero, "204 OK"},
      {valid + zero + zero + zero, "204 OK"},
      {valid + " \n" + zero, "204 OK"},
      {valid + zero + "x", "204 OK"},
      {valid + zero + " " + NoteBody("hidden", "s"), "204 OK"},
      {valid.substr(0, valid.size() - 1) + zero + "}", "400 Invalid content"},
      {zero + valid, "400 Invalid content"},
      {zero, "400 Invalid content"},
      {zero + zero, "400 Invalid content"},
  };
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    EXPECT_EQ(Post("mid=m&contactId=c&netClass=n", c.body).statusLine,
              std::string("HTTP/1.1 ") + c.status);
    if (c.status[0] == '2') ++stored;
  }
  std::vector<StoredNote> notes = ReadStoredNotes();
  ASSERT_EQ(notes.size(), stored);
  for (const StoredNote& note : notes) EXPECT_EQ(note.note, "kept");
}

TEST_F(NotesEndpointTest, StoresWhatThePostCarriesAndNotTheMachineId) {
  int64_t before = CurrentCalendarTime();
  std::string body =
      "{\"note\":12,\"signature\":\"sig\",\"contactId\":\"body\",\"netClass\":\"x\"}";
  ASSERT_EQ(Post("mid=77&contactId=c1&netClass=n1", body).statusLine, "HTTP/1.1 204 OK");
  ASSERT_EQ(Post("contactId=c1&mid=77&netClass=n1", "{\"note\":\"t\",\"signature\":{}}").statusLine,
            "HTTP/1.1 204 OK");
  int64_t after = CurrentCalendarTime();

  std::vector<StoredNote> notes = ReadStoredNotes();
  ASSERT_EQ(notes.size(), 2u);
  for (const StoredNote& note : notes) {
    EXPECT_EQ(note.machineId, "0 integer");
    EXPECT_EQ(note.contactId, "c1");
    EXPECT_EQ(note.netClass, "n1");
    EXPECT_GE(note.timestamp, before);
    EXPECT_LE(note.timestamp, after);
  }
  EXPECT_EQ(notes[0].id, 1);
  EXPECT_EQ(notes[0].note, "<NULL>");
  EXPECT_EQ(notes[0].signature, "sig");
  EXPECT_EQ(notes[1].note, "t");
  EXPECT_EQ(notes[1].signature, "<NULL>");

  // Listed newest first; NULL texts are empty strings.
  JsonPtr list = ListOf("mid=1&contactId=c1&netClass=n1");
  ASSERT_EQ(json_array_size(list.get()), 2u);
  const char* expected[][2] = {{"t", ""}, {"", "sig"}};
  for (size_t i = 0; i < 2; ++i) {
    json_t* item = json_array_get(list.get(), i);
    EXPECT_EQ(json_object_size(item), 5u);
    EXPECT_EQ(Text(item, "note"), expected[i][0]);
    EXPECT_EQ(Text(item, "signature"), expected[i][1]);
    EXPECT_EQ(Text(item, "ownerId"), "0");
    EXPECT_EQ(Text(item, "ownerName"), "");
    EXPECT_EQ(json_integer_value(json_object_get(item, "timestamp")), notes[1 - i].timestamp);
  }
}

TEST_F(NotesEndpointTest, TextsRoundTripUnchanged) {
  // Percent escapes and "+" in the query are decoded before storing.
  const std::string contact = "\xC3\xA9t\xC3\xA9 / 1";
  const std::string query = "mid=m&contactId=%C3%A9t%C3%A9+%2F+1&netClass=a%26b";
  const std::string note =
      "Gr\xC3\xBC\xC3\x9F"
      "e / \"quoted\" \\ tab\t line\r\n \x01 \xF0\x9D\x84\x9E";
  const std::string signature = "x' OR '1'='1'; DROP TABLE notes; --";
  ASSERT_EQ(Post(query, NoteBody(note, signature)).statusLine, "HTTP/1.1 204 OK");

  std::vector<StoredNote> notes = ReadStoredNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].contactId, contact);
  EXPECT_EQ(notes[0].netClass, "a&b");
  EXPECT_EQ(notes[0].note, note);
  EXPECT_EQ(notes[0].signature, signature);

  Reply reply = Get(query);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 Found");
  // Written in the service's form: solidus and control characters escaped, the rest
  // as it is.
  EXPECT_NE(reply.body.find("Gr\xC3\xBC\xC3\x9F"
                            "e \\/ \\\"quoted\\\" \\\\ tab\\t line\\r\\n "
                            "\\u0001 \xF0\x9D\x84\x9E"),
            std::string::npos)
      << reply.body;
  JsonPtr list = ListOf(query);
  ASSERT_EQ(json_array_size(list.get()), 1u);
  EXPECT_EQ(Text(json_array_get(list.get(), 0), "note"), note);
  EXPECT_EQ(Text(json_array_get(list.get(), 0), "signature"), signature);
}

TEST_F(NotesEndpointTest, ListsOnlyTheExactContactAndNetClass) {
  struct Stored {
    const char* query;
    const char* note;
  } stored[] = {
      {"contactId=A&netClass=n", "A n"},
      {"contactId=a&netClass=n", "a n"},
      {"contactId=A&netClass=m", "A m"},
      {"contactId=A%20&netClass=n", "A_ n"},
      {"contactId=x'%20OR%20'1'%3D'1&netClass=n", "sql"},
  };
  for (const Stored& s : stored)
    ASSERT_EQ(Post(std::string("mid=m&") + s.query, NoteBody(s.note, "")).statusLine,
              "HTTP/1.1 204 OK");
  for (const Stored& s : stored) {
    JsonPtr list = ListOf(std::string("mid=m&") + s.query);
    ASSERT_EQ(json_array_size(list.get()), 1u) << s.query;
    EXPECT_EQ(Text(json_array_get(list.get(), 0), "note"), s.note);
  }
  EXPECT_EQ(Get("mid=m&contactId=A&netClass=N").statusLine, "HTTP/1.1 204 No content");
  EXPECT_EQ(Get("mid=m&contactId=%25&netClass=n").statusLine, "HTTP/1.1 204 No content");
}

TEST_F(NotesEndpointTest, ExactBytesOfTheStoreAndEmptyListAnswers) {
  LoopbackClient client(server.Port());
  client.Send(
      MakeRequest("POST", Notes("mid=m&contactId=c&netClass=n"), {kJson}, NoteBody("a", "s")));
  EXPECT_EQ(client.ReadReply(), "HTTP/1.1 204 OK\r\nConnection: Close\r\n\r\n");

  const std::string head =
      "HTTP/1.1 204 No content\r\n"
      "Connection: Close\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 35\r\n"
      "\r\n";
  std::string raw = server.Exchange(MakeRequest("GET", Notes("mid=m&contactId=d&netClass=n")));
  ASSERT_EQ(raw.substr(0, head.size()), head);
  JsonPtr body{ParseJson(raw.c_str() + head.size())};
  JsonPtr expected{ParseJson("{\"status\":204,\"error\":\"No content\"}")};
  EXPECT_TRUE(json_equal(body.get(), expected.get()));
  EXPECT_EQ(raw.size(), head.size() + 35);

  // The other exchange has been answered in full, so anything more from the first
  // connection would be there by now.
  EXPECT_EQ(client.Available(), 0u);
}

TEST_F(NotesEndpointTest, WaitsForTheClientsCloseAfterAReply) {
  ASSERT_EQ(Post("mid=m&contactId=c&netClass=n", NoteBody("a", "s")).statusLine, "HTTP/1.1 204 OK");
  ASSERT_TRUE(server.WaitForConnectionCount(0));

  LoopbackClient envelope(server.Port());
  envelope.Send(MakeRequest("GET", Notes("mid=m")));
  EXPECT_EQ(ParseReply(envelope.ReadReply()).statusLine, "HTTP/1.1 400 Missing contact id");
  LoopbackClient list(server.Port());
  list.Send(MakeRequest("GET", Notes("mid=m&contactId=c&netClass=n")));
  EXPECT_EQ(ParseReply(list.ReadReply()).statusLine, "HTTP/1.1 200 Found");
  // After its reply the server shuts down its sending side and waits for the client's
  // close, within the linger: both clients keep theirs open.
  EXPECT_TRUE(server.WaitForConnectionCount(2));
}

TEST_F(NotesEndpointTest, IgnoresTheBodyOfAGet) {
  ASSERT_EQ(Post("mid=m&contactId=c&netClass=n", NoteBody("kept", "")).statusLine,
            "HTTP/1.1 204 OK");
  Reply reply = ParseReply(server.Exchange(
      MakeRequest("GET", Notes("mid=m&contactId=c&netClass=n"), {}, "{\"contactId\":\"other\"}")));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 Found");
  EXPECT_NE(reply.body.find("kept"), std::string::npos);
}

class NotesWithoutSchemaTest : public ::testing::Test {
 protected:
  TempNotesDatabase database{false};
  LoopbackServer server;
};

TEST_F(NotesWithoutSchemaTest, FailedInsertAndUnpreparableListAreServerErrors) {
  Reply post = ParseReply(server.Exchange(
      MakeRequest("POST", Notes("mid=m&contactId=c&netClass=n"), {kJson}, NoteBody("a", "s"))));
  EXPECT_EQ(post.statusLine, "HTTP/1.1 500 Server Error");
  JsonPtr body{post.Json()};
  EXPECT_EQ(Text(body.get(), "error"), "Server Error");

  Reply get =
      ParseReply(server.Exchange(MakeRequest("GET", Notes("mid=m&contactId=c&netClass=n"))));
  EXPECT_EQ(get.statusLine, "HTTP/1.1 500 Server Error");
}

// A POST's body costs what its size does, whatever its shape: the largest notes are
// stored, and so is a note beside a body full of small values, which Jansson would
// have built one by one; a body of such values without the members is refused.
TEST(NotesBodyParse, StoresTheLargestNotesAndBodiesOfManySmallValues) {
  TempNotesDatabase database;
  const std::string target = Notes("mid=m&contactId=c&netClass=n");
  const std::string head = "{\"note\":\"", tail = "\",\"signature\":\"s\"}";
  const size_t stored[] = {kMaxBodyLength - head.size() - tail.size(), (size_t{1} << 22) + 8};
  for (size_t length : stored) {
    SCOPED_TRACE(length);
    std::string body = head + std::string(length, 'n') + tail;
    EXPECT_EQ(ParseReply(MemoryExchange(MakeRequest("POST", target, {kJson}, body))).statusLine,
              "HTTP/1.1 204 OK");
  }
  std::string objects = "[{}";
  while (objects.size() < kMaxBodyLength - 64) objects += ",{}";
  const std::string beside = "{\"note\":\"beside\",\"signature\":\"s\",\"x\":" + objects + "]}";
  EXPECT_EQ(ParseReply(MemoryExchange(MakeRequest("POST", target, {kJson}, beside))).statusLine,
            "HTTP/1.1 204 OK");
  Reply refused = ParseReply(MemoryExchange(MakeRequest("POST", target, {kJson}, objects + "]")));
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 400 Invalid content");

  std::vector<StoredNote> notes = ReadStoredNotes();
  ASSERT_EQ(notes.size(), 3u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(notes[i].note.size(), stored[i]);
  EXPECT_EQ(notes[2].note, "beside");
}

// What the parse holds counts in the memory budget with its request: without room
// for it the request gets 503, and once answered nothing of it stays counted.
TEST(NotesParseLimit, ParseMemoryCountsInTheBudget) {
  TempNotesDatabase database;
  HttpLimits limits;
  limits.memoryBudget = 16 * 1024 * 1024;
  CAsyncHttpListener listener(nullptr, limits);
  // A 1 MiB string takes 2 MiB as UTF-16 while its body, which is not kept, arrives.
  const std::string request = MakeRequest("POST", Notes("mid=m&contactId=c&netClass=n"), {kJson},
                                          NoteBody(std::string(1 << 20, 'n'), "s"));
  struct Step {
    uint64_t room;
    const char* status;
  } steps[] = {{3 << 19, "HTTP/1.1 503 Server busy"}, {3 << 20, "HTTP/1.1 204 OK"}};
  // What the other clients hold.
  CApiHooks others(&listener);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.room);
    const uint64_t held = limits.memoryBudget - step.room;
    ASSERT_TRUE(others.HoldRequestMemory(held));
    EXPECT_EQ(ParseReply(MemoryExchange(request, &listener)).statusLine, step.status);
    // At most a reply's output is left.
    EXPECT_LT(listener.GetHeldBytes() - held, 4096u);
  }
  EXPECT_EQ(ReadStoredNotes().size(), 1u);
  others.HoldRequestMemory(0);
}

void ExecOrFail(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

// The stored bytes of the note and signature columns, as hex in the file's
// encoding, of every row of one contact in id order.
std::vector<std::string> StoredHex(sqlite3* db, const char* contactId) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT hex(note) || ' ' || hex(signature) FROM notes "
                               "WHERE contactId = ? ORDER BY id",
                               -1, &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(statement, 1, contactId, -1, SQLITE_STATIC);
  while (sqlite3_step(statement) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  return rows;
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// UTF-16 units as bytes in the order that `encoding` names.
std::string Utf16Bytes(const std::u16string& units, const std::string& encoding) {
  const bool little = encoding == "UTF-16le";
  std::string bytes;
  for (char16_t unit : units) {
    bytes += static_cast<char>(little ? unit & 0xFF : unit >> 8);
    bytes += static_cast<char>(little ? unit >> 8 : unit & 0xFF);
  }
  return bytes;
}

// A notes file in `encoding` with one row per text, for contact "before", the texts
// bound as UTF-8 and converted by SQLite.
void MakeFileWithUtf8Binding(sqlite3* db, const std::string& encoding,
                             const std::vector<std::string>& texts) {
  ExecOrFail(db, ("PRAGMA encoding = '" + encoding + "'").c_str());
  for (const char16_t* statement : qor::db::kSchemaStatements) {
    sqlite3_stmt* schema = nullptr;
    ASSERT_EQ(sqlite3_prepare16_v2(db, statement, -1, &schema, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(schema), SQLITE_DONE);
    sqlite3_finalize(schema);
  }
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare16_v2(db, qor::db::kInsertNote, -1, &insert, nullptr), SQLITE_OK);
  ExecOrFail(db, "BEGIN");
  for (const std::string& text : texts) {
    sqlite3_bind_int64(insert, 1, 0);
    sqlite3_bind_text(insert, 2, "before", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "n", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, text.c_str(), int(text.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 1);
    sqlite3_bind_text(insert, 6, text.c_str(), int(text.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ExecOrFail(db, "COMMIT");
}

// Texts are bound so that every code point is stored as sent, U+FFFE and U+FFFF too,
// which SQLite's conversion of UTF-8 into a UTF-16 file turns into U+FFFD. Every
// other text gets the bytes that conversion gives, in files of each encoding, and
// rows stored by it stay as they are.
TEST(NotesTextBinding, EveryCodePointIsStoredAsSentAndOtherTextsKeepTheirBytes) {
  const std::vector<std::string> texts = {
      "plain",
      "",
      "\x01\t\r\n \x7F \xC2\x80 \xDF\xBF \xE0\xA0\x80",
      "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "\xEF\xBB\xBF first",                              // U+FEFF first
      "\xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD",          // around the surrogates, U+FFFD
      "\xEF\xB7\x90 \xF0\x9F\xBF\xBE \xF4\x8F\xBF\xBE",  // other noncharacters
      "\xEF\xBF\xBE",
      "\xEF\xBF\xBE first",
      "\xEF\xBF\xBF",
      "x\xEF\xBF\xBFy\xEF\xBF\xBEz",
  };
  // The units of the texts that a UTF-16 file now stores differently.
  const std::map<size_t, std::u16string> changed = {
      {7, u"\uFFFE"}, {8, u"\uFFFE first"}, {9, u"\uFFFF"}, {10, u"x\uFFFFy\uFFFEz"}};
  for (const std::string encoding : {"UTF-16le", "UTF-16be", "UTF-8"}) {
    SCOPED_TRACE(encoding);
    TempNotesDatabase database(false);
    g_connection.Close();  // reopened on the file made here
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.Path().u8string().c_str(), &db), SQLITE_OK);
    MakeFileWithUtf8Binding(db, encoding, texts);
    const std::vector<std::string> before = StoredHex(db, "before");
    ASSERT_EQ(g_connection.Open(qor::Utf8ToWideString(database.Path().u8string().c_str()).c_str()),
              S_OK);

    const std::string target = Notes("mid=m&contactId=now&netClass=n");
    for (const std::string& text : texts) {
      ASSERT_EQ(
          ParseReply(MemoryExchange(MakeRequest("POST", target, {kJson}, NoteBody(text, text))))
              .statusLine,
          "HTTP/1.1 204 OK");
    }
    const std::vector<std::string> now = StoredHex(db, "now");
    ASSERT_EQ(now.size(), texts.size());
    EXPECT_EQ(StoredHex(db, "before"), before);
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(testing::PrintToString(texts[i]));
      auto units = changed.find(i);
      // A UTF-8 file took every text's bytes as they came, then and now.
      if (units == changed.end() || encoding == "UTF-8") {
        EXPECT_EQ(now[i], before[i]);
      } else {
        std::string hex = Hex(Utf16Bytes(units->second, encoding));
        EXPECT_EQ(now[i], hex + " " + hex);
      }
    }

    // A UTF-16 file gives every text back as sent.
    if (encoding != "UTF-8") {
      Reply reply = ParseReply(MemoryExchange(MakeRequest("GET", target)));
      ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 Found");
      JsonPtr body{reply.Json()};
      const json_t* list = json_object_get(body.get(), "response");
      ASSERT_EQ(json_array_size(list), texts.size());
      for (size_t i = 0; i < texts.size(); ++i) {
        const json_t* item = json_array_get(list, texts.size() - 1 - i);  // newest first
        EXPECT_EQ(Text(item, "note"), texts[i]);
        EXPECT_EQ(Text(item, "signature"), texts[i]);
      }
    }
    sqlite3_close(db);
  }
}

// Notes as a second connection sees them: only what is committed.
int CountFromAnotherConnection(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  int count = -1;
  if (sqlite3_open(path.u8string().c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM notes", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    count = sqlite3_column_int(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// A served notes database for one contact's notes. A fault injector must be made
// before it: the connection opens here.
struct ServedNotes {
  // The status line of storing one note.
  std::string Store() {
    return ParseReply(server.Exchange(MakeRequest("POST", target, {kJson}, NoteBody("n", ""))))
        .statusLine;
  }
  Reply List() { return ParseReply(server.Exchange(MakeRequest("GET", target))); }

  TempNotesDatabase database;
  LoopbackServer server;
  const std::string target = Notes("mid=m&contactId=c&netClass=n");
};

TEST(NotesListFailure, StepFailingPartWayIsAServerErrorNeverAShortList) {
  StepInterrupter interrupter;
  ServedNotes notes;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(notes.Store(), "HTTP/1.1 204 OK");

  interrupter.InterruptAt(0);
  ASSERT_EQ(notes.List().statusLine, "HTTP/1.1 200 Found");
  const int64_t steps = interrupter.Steps();

  // At the first row, and part-way through the list.
  for (int64_t at : {int64_t{1}, steps * 3 / 4}) {
    SCOPED_TRACE(at);
    interrupter.InterruptAt(at);
    Reply failed = notes.List();
    EXPECT_EQ(failed.statusLine, "HTTP/1.1 500 Server Error");
    JsonPtr body{failed.Json()};
    EXPECT_EQ(Text(body.get(), "error"), "Server Error");
  }

  // Nothing of the failed request stays open: the next note is committed at once.
  interrupter.InterruptAt(0);
  ASSERT_EQ(notes.Store(), "HTTP/1.1 204 OK");
  EXPECT_EQ(CountFromAnotherConnection(notes.database.Path()), 21);
  EXPECT_EQ(notes.List().statusLine, "HTTP/1.1 200 Found");
}

// A list that cannot be read is not an empty list: the client would take the contact
// for one without notes. The fault comes and goes while the service runs.
TEST(NotesListFailure, UnreadableFileIsAServerErrorNeverNoContent) {
  ServedNotes notes;
  ASSERT_EQ(notes.Store(), "HTTP/1.1 204 OK");
  const std::string noNotes = Notes("mid=m&contactId=nobody&netClass=n");
  std::string header(100, '\0');
  auto overwriteHeader = [&](const std::string& bytes) {
    std::fstream file(notes.database.Path(), std::ios::in | std::ios::out | std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  std::ifstream(notes.database.Path(), std::ios::binary).read(header.data(), 100);
  overwriteHeader(std::string(100, 'x'));
  for (const std::string& target : {notes.target, noNotes}) {
    Reply reply = ParseReply(notes.server.Exchange(MakeRequest("GET", target)));
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 500 Server Error") << target;
    JsonPtr body{reply.Json()};
    EXPECT_EQ(Text(body.get(), "error"), "Server Error");
  }
  overwriteHeader(header);
  EXPECT_EQ(notes.List().statusLine, "HTTP/1.1 200 Found");
  EXPECT_EQ(ParseReply(notes.server.Exchange(MakeRequest("GET", noNotes))).statusLine,
            "HTTP/1.1 204 No content");
}

}  // namespace
