// The grammar's bodies posted to a running service, which is seen only through
// HTTP: its answer and the texts it then lists must be what Jansson's reading of
// each body implies (json_loads, flags 0): 204 and the two texts ("" for one that is
// not a string) when the body is an object with "note" and "signature", else 400
// "Invalid content" and nothing stored. Each body goes to a contact of its own, as
// Content-Length or chunked, in a few writes. Stops at the first difference and
// leaves the body in a file.
//
// Usage: notes_body_http_check [--port 60080] [--seconds 60] [--seed 1]
//                              [--failures DIR] [--await SECONDS]
#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "fuzz/api/notes_body_grammar.h"

namespace {

using Clock = std::chrono::steady_clock;

// A reply that takes longer than this is a hang, and a difference.
constexpr int kReplyTimeoutMs = 20000;

// `await` at 0 still allows one attempt to connect before the run gives up.
struct Options {
  int port = 60080;
  double seconds = 60;
  uint32_t seed = 1;
  std::string failures = ".";
  double await = 0;
};

// The status line without its CR LF, and all that follows the first blank line, as received. The
// headers between them are dropped.
struct Reply {
  std::string statusLine;
  std::string body;
};

// What Jansson's reading of a body implies.
struct Expected {
  // Both keys must be present, with values of any type: {"note":1,"signature":null} is stored,
  // with two empty texts, since a JSON null is still a value to Jansson.
  bool stored = false;
  std::string note, signature;  // as listed: "" for a value that is not a string
};

// json_loads takes a C string, so the body is read only up to its first NUL: a valid object
// followed by a NUL and garbage counts as stored. A body that does not parse gives a null
// document, which the lookups, the type tests and json_decref all accept.
Expected Expect(const std::string& body) {
  Expected expected;
  json_error_t error;
  json_t* document = json_loads(body.c_str(), 0, &error);
  const json_t* note = json_object_get(document, "note");
  const json_t* signature = json_object_get(document, "signature");
  expected.stored = note && signature;
  // The text may be set although nothing is stored: {"note":"a"} gives note "a" with `stored`
  // false, and CheckList then ignores it. With flags 0 Jansson refuses an escaped NUL inside a
  // string, so a C string holds the whole value.
  if (json_is_string(note)) expected.note = json_string_value(note);
  if (json_is_string(signature)) expected.signature = json_string_value(signature);
  // The looked-up values are borrowed from the document, so this must come after their texts are
  // copied.
  json_decref(document);
  return expected;
}

// Connects over IPv4 loopback only. The caller closes the descriptor; -1 means no connection.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Without this the kernel may hold back a small write and join it to the next, and the service
  // would see fewer separate pieces.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` in `writes` pieces and reads the reply until the service closes;
// nothing on a failure, with `problem` saying what.
std::optional<Reply> Exchange(int port, const std::string& request, size_t writes,
                              std::string& problem) {
  int fd = Connect(port);
  if (fd < 0) {
    problem = std::string("connect: ") + strerror(errno);
    return std::nullopt;
  }
  size_t sent = 0;
  for (size_t i = 1; i <= writes && sent < request.size(); ++i) {
    // Ends of the pieces, counted from the start: 10 bytes in 3 writes end at 3, 6 and 10.
    size_t until = i == writes ? request.size() : request.size() * i / writes;
    while (sent < until) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole run. A send may take only part of the piece, hence the inner loop.
      ssize_t n = send(fd, request.data() + sent, until - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The service may answer before it has read everything; its reply counts.
        sent = request.size();
        break;
      }
      sent += static_cast<size_t>(n);
    }
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    pollfd event{fd, POLLIN, 0};
    // The limit starts afresh at each wait, so it bounds a silence rather than the whole reply.
    int ready = poll(&event, 1, kReplyTimeoutMs);
    if (ready == 0) {
      problem = "no reply within " + std::to_string(kReplyTimeoutMs) + " ms";
      close(fd);
      return std::nullopt;
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset is a failure even after part of a reply has come; only an orderly close, where recv
    // returns 0, ends the reading well.
    if (n < 0) {
      problem = std::string("receive: ") + strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t lineEnd = bytes.find("\r\n");
  size_t headEnd = bytes.find("\r\n\r\n");
  // In "HTTP/1.1 204 OK" followed directly by the blank line both positions are 15, so the body
  // starts at 19, the end of the bytes, and is empty.
  if (lineEnd == std::string::npos || headEnd == std::string::npos) {
    problem = "no complete reply: " + std::to_string(bytes.size()) + " bytes";
    return std::nullopt;
  }
  return Reply{bytes.substr(0, lineEnd), bytes.substr(headEnd + 4)};
}

// Shared by the POST and the GET, so the list asked for is the one posted to. The contact is not
// escaped, so it must hold only characters that may stand in a query, as main's do.
std::string Path(const std::string& contact) {
  return "/rovaza/v1/notes.json?mid=m&contactId=" + contact + "&netClass=n";
}

std::string Post(const std::string& contact, const std::string& body, bool chunked,
                 std::mt19937& random) {
  std::string request = "POST " + Path(contact) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!chunked)
    return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  request += "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t offset = 0; offset < body.size();) {
    // At least 1, because a chunk of size 0 would end the body early. A chunk of 256 bytes is
    // announced as "100", in hex. An empty body skips the loop and sends the last chunk alone.
    size_t size = std::uniform_int_distribution<size_t>(1, body.size() - offset)(random);
    char line[32];
    snprintf(line, sizeof line, "%zx\r\n", size);
    request += line + body.substr(offset, size) + "\r\n";
    offset += size;
  }
  return request + "0\r\n\r\n";
}

// Printable, with every other byte as \xNN.
std::string Show(const std::string& text, size_t limit = 300) {
  std::string out;
  // Unsigned, so that byte 0xE9 is printed as \xe9 and not sign-extended to ffffffe9. The
  // backslash is escaped too, which keeps a literal \x41 in the text apart from an escaped byte.
  for (unsigned char c : text.substr(0, limit)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  return text.size() > limit ? out + "...(" + std::to_string(text.size()) + " bytes)" : out;
}

// The list of `contact`: empty when it answers 204, else the one note's texts.
std::string CheckList(int port, const std::string& contact, const Expected& expected) {
  std::string problem;
  std::optional<Reply> reply =
      Exchange(port, "GET " + Path(contact) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1, problem);
  if (!reply) return "list: " + problem;
  // The contact belongs to this body alone, so after a refusal its list must be empty.
  if (!expected.stored) {
    if (reply->statusLine != "HTTP/1.1 204 No content")
      return "a refused body left a note: list answered " + reply->statusLine;
    return "";
  }
  if (reply->statusLine != "HTTP/1.1 200 Found") return "list answered " + reply->statusLine;
  json_error_t error;
  // A reply that is not JSON gives null, which the lookups below accept: it is reported as a list
  // of 0 notes, with the reply shown.
  json_t* list = json_loadb(reply->body.data(), reply->body.size(), 0, &error);
  const json_t* notes = json_object_get(list, "response");
  std::string result;
  if (json_array_size(notes) != 1) {
    result =
        "list holds " + std::to_string(json_array_size(notes)) + " notes: " + Show(reply->body);
  } else {
    const json_t* note = json_array_get(notes, 0);
    const char* texts[] = {"note", "signature"};
    const std::string* wanted[] = {&expected.note, &expected.signature};
    for (int i = 0; i < 2 && result.empty(); ++i) {
      const char* listed = json_string_value(json_object_get(note, texts[i]));
      // A text expected as "" must still be listed as a string; a null or absent one counts as
      // missing.
      if (!listed || *wanted[i] != listed)
        result = std::string("listed ") + texts[i] + " " + (listed ? Show(listed) : "missing") +
                 ", Jansson's " + Show(*wanted[i]);
    }
  }
  json_decref(list);
  return result;
}

// Options come as name and value pairs, so with the program's name argc is odd. A lone "--port"
// makes it 2: the loop is skipped and the result is false.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port")
      options.port = atoi(value);
    else if (name == "--seconds")
      options.seconds = atof(value);
    else if (name == "--seed")
      options.seed = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    else if (name == "--failures")
      options.failures = value;
    else if (name == "--await")
      options.await = atof(value);
    else
      return false;
  }
  return argc % 2 == 1;
}

}  // namespace

// Exits with 0 when the time ran out without a difference, 1 on a difference or when nothing
// listens, and 2 on bad options.
int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    fprintf(stderr, "usage: %s [--port N] [--seconds S] [--seed N] [--failures DIR] [--await S]\n",
            argv[0]);
    return 2;
  }
  // Until the service listens.
  for (auto until = Clock::now() + std::chrono::duration<double>(options.await);;) {
    // The attempt comes before the deadline test. The probe connection is closed with nothing sent
    // on it.
    int fd = Connect(options.port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (Clock::now() >= until) {
      fprintf(stderr, "nothing listens on port %d\n", options.port);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  CNotesBodyGrammar grammar(options.seed);
  std::mt19937 random(options.seed);
  auto chance = [&](unsigned percent) { return random() % 100 < percent; };
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(options.seconds);
  auto report = start;
  uint64_t bodies = 0, stored = 0, chunked = 0, withNul = 0;
  while (Clock::now() < end) {
    std::string body = grammar.Body();
    if (chance(25)) grammar.Splice(body);
    if (chance(25)) grammar.MutateBytes(body);
    // Taken after the splice and the mutation, so the verdict is on the exact bytes that are
    // posted.
    const Expected expected = Expect(body);
    // With seed 7 the first contact is c7-0. A repeated seed uses the same contacts again, and
    // CheckList counts on finding there no more than the note just posted.
    const std::string contact = "c" + std::to_string(options.seed) + "-" + std::to_string(bodies);
    const bool asChunks = chance(40);
    const std::string request = Post(contact, body, asChunks, random);
    std::string problem;
    std::optional<Reply> reply = Exchange(options.port, request, 1 + random() % 4, problem);
    const char* want = expected.stored ? "HTTP/1.1 204 OK" : "HTTP/1.1 400 Invalid content";
    if (reply && reply->statusLine != want)
      problem = std::string("answered ") + reply->statusLine + ", Jansson's reading: " + want;
    // The list is asked for only after the expected answer, so the first problem found is the one
    // reported.
    if (problem.empty()) problem = CheckList(options.port, contact, expected);
    // Counted before the report, so the body at contact c1-4 is reported as body 5.
    ++bodies;
    stored += expected.stored;
    chunked += asChunks;
    withNul += body.find('\0') != std::string::npos;
    if (!problem.empty()) {
      std::string file = options.failures + "/difference-" + contact;
      // All the bytes, NULs included, while the message below shows at most 300. The temporary
      // stream is closed at the end of this statement, so the file is complete before the exit.
      std::ofstream(file, std::ios::binary) << body;
      fprintf(stderr, "difference at body %llu (%s, %s): %s\n  body: %s\n",
              static_cast<unsigned long long>(bodies), asChunks ? "chunked" : "Content-Length",
              file.c_str(), problem.c_str(), Show(body).c_str());
      return 1;
    }
    if (Clock::now() - report >= std::chrono::seconds(60)) {
      report = Clock::now();
      double elapsed = std::chrono::duration<double>(report - start).count();
      printf("%.0f s: %llu bodies (%.0f/s), %llu stored, 0 differences\n", elapsed,
             static_cast<unsigned long long>(bodies), bodies / elapsed,
             static_cast<unsigned long long>(stored));
      // Output to a pipe or file is buffered in blocks, and progress would otherwise show late.
      fflush(stdout);
    }
  }
  // Reached only when no body differed, which is why the summary can print 0 differences as fixed
  // text.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  printf(
      "done: %.0f s, %llu bodies (%.0f/s): %llu stored (204, texts listed as Jansson reads "
      "them), %llu refused (400, nothing listed); %llu chunked, %llu with a NUL; 0 "
      "differences\n",
      elapsed, static_cast<unsigned long long>(bodies), bodies / elapsed,
      static_cast<unsigned long long>(stored), static_cast<unsigned long long>(bodies - stored),
      static_cast<unsigned long long>(chunked), static_cast<unsigned long long>(withNul));
  return 0;
}
