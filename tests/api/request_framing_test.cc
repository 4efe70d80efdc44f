// Requests as clients really frame them, through the service's own connection class
// and the notes database: each sent whole, byte by byte and split just after the
// request must get the same answer, and store its note once or not at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api_test_support.h"

namespace {

const std::string kTarget = "/rovaza/v1/notes.json?mid=m&contactId=c&netClass=n";
const std::string kNote = "{\"note\":\"n\",\"signature\":\"s\"}";

// The note in two chunks, the first with an extension, and a trailer field.
std::string Chunked(const std::string& extraHeaders) {
  char size[16];
  snprintf(size, sizeof size, "%zx", kNote.size() - 10);
  return "POST " + kTarget + " HTTP/1.1\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Transfer-Encoding: chunked\r\n\r\na;part=1\r\n" + kNote.substr(0, 10) + "\r\n" + size +
         "\r\n" + kNote.substr(10) + "\r\n0\r\nTrailer: t\r\n\r\n";
}

// The note behind `fields` header fields in all.
std::string PostWithFields(int fields) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  while (static_cast<int>(headers.size()) < fields - 1) headers.push_back("X-Field: v");
  return MakeRequest("POST", kTarget, headers, kNote);
}

// Chunk size lines padded with zeros to just under their limit, one byte each.
std::string PaddedChunks() {
  std::string request = "POST " + kTarget +
                        " HTTP/1.1\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (char c : kNote) request += std::string(4090, '0') + "1\r\n" + c + "\r\n";
  return request + "0\r\n\r\n";
}

// The status line of the final answer, past an interim "100 Continue".
std::string FinalStatus(const std::string& output) {
  std::string rest = output;
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  if (rest.compare(0, interim.size(), interim) == 0) rest.erase(0, interim.size());
  return rest.substr(0, rest.find("\r\n"));
}

TEST(RequestFramingTest, EverySplitGetsTheSameAnswer) {
  struct Case {
    const char* name;
    std::string request;
    std::string after;  // sent behind the request
    std::string status;
    size_t stored;
  };
  const Case cases[] = {
      {"pipelined GET", "GET " + kTarget + " HTTP/1.1\r\n\r\n",
       "GET " + kTarget + " HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No content", 0},
      {"POST with a trailing CRLF",
       MakeRequest("POST", kTarget, {"Content-Type: application/json"}, kNote), "\r\n",
       "HTTP/1.1 204 OK", 1},
      {"pipelined POSTs", MakeRequest("POST", kTarget, {"Content-Type: application/json"}, kNote),
       MakeRequest("POST", kTarget, {"Content-Type: application/json"}, kNote), "HTTP/1.1 204 OK",
       1},
      {"chunked POST", Chunked(""), "", "HTTP/1.1 204 OK", 1},
      {"chunked POST with 100-continue", Chunked("Expect: 100-continue\r\n"), "", "HTTP/1.1 204 OK",
       1},
      {"differing lengths",
       "POST " + kTarget +
           " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
           "Content-Length: " +
           std::to_string(kNote.size()) + "\r\n\r\n" + kNote,
       "", "HTTP/1.1 400 Bad Request", 0},
      {"bare line feeds",
       "POST " + kTarget + " HTTP/1.1\nContent-Type: application/json\nContent-Length: " +
           std::to_string(kNote.size()) + "\n\n" + kNote,
       "", "HTTP/1.1 204 OK", 1},
      {"HTTP/2.0", "GET " + kTarget + " HTTP/2.0\r\n\r\n", "",
       "HTTP/1.1 505 HTTP Version Not Supported", 0},
      {"101 header fields", PostWithFields(101), "", "HTTP/1.1 431 Request Header Fields Too Large",
       0},
      {"100 header fields", PostWithFields(100), "", "HTTP/1.1 204 OK", 1},
      {"padded chunk size lines", PaddedChunks(), "", "HTTP/1.1 400 Bad Request", 0},
      {"a zero byte in the id",
       MakeRequest("POST", "/rovaza/v1/notes.json?mid=m&contactId=c%00x&netClass=n",
                   {"Content-Type: application/json"}, kNote),
       "", "HTTP/1.1 400 Invalid contact id", 0},
  };
  TempNotesDatabase database;
  for (const Case& c : cases) {
    std::vector<std::string> bytes;
    for (char b : c.request + c.after) bytes.emplace_back(1, b);
    const std::pair<const char*, std::vector<std::string>> ways[] = {
        {"whole", {c.request + c.after}},
        {"byte by byte", bytes},
        {"split after the request", {c.request, c.after}},
    };
    for (const auto& [way, pieces] : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + way);
      size_t before = ReadStoredNotes().size();
      EXPECT_EQ(FinalStatus(MemoryExchangeInPieces(pieces)), c.status);
      EXPECT_EQ(ReadStoredNotes().size() - before, c.stored);
    }
  }
}

}  // namespace
