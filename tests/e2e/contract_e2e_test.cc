// Every answer of the service that a client can bring about, from the real binary,
// one request each. check_replies.py holds each of them (and every other reply of
// these tests) against docs/openapi.yaml.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kQuery = "?mid=m1&contactId=c1&netClass=n1";
const std::string kNotes = "/rovaza/v1/notes.json";

std::string Request(const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + headers +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

std::string Post(const std::string& target, const std::string& body,
                 const std::string& contentType = "application/json") {
  return Request("POST", target, contentType.empty() ? "" : "Content-Type: " + contentType + "\r\n",
                 body);
}

std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

class ContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir = e2e::MakeTempDir();
    ASSERT_TRUE(service.Start(dataDir, descriptors));
    ASSERT_TRUE(service.WaitForNotify("READY=1"));
  }
  void TearDown() override {
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitForExit(), 0);
    e2e::RemoveTree(dataDir);
  }
  void Expect(const std::vector<std::pair<std::string, std::string>>& cases) {
    for (const auto& [request, status] : cases)
      EXPECT_EQ(StatusLine(e2e::HttpExchange(request)), status) << request.substr(0, 200);
  }

  std::string dataDir;
  e2e::ServiceProcess service;
  unsigned descriptors = 0;  // the system's limit
};

TEST_F(ContractTest, EndpointAnswers) {
  const std::string notes = kNotes + kQuery;
  const std::string note = R"({"note":"n","signature":"s"})";
  Expect({
      {Request("GET", notes), "HTTP/1.1 204 No content"},
      {Post(notes, note), "HTTP/1.1 204 OK"},
      {Post(notes, R"({"note":7,"signature":"s","other":[]})"), "HTTP/1.1 204 OK"},
      {Request("GET", notes), "HTTP/1.1 200 Found"},
      // Parameter names in any letter case; an empty mid.
      {Request("GET", kNotes + "?MID=&CONTACTID=c1&netclass=n1"), "HTTP/1.1 200 Found"},
      {Request("GET", "/rovaza/v1/notes%2Ejson" + kQuery, "", "ignored"), "HTTP/1.1 200 Found"},
      {Post(kNotes + "?contactId=c1&netClass=n1", note), "HTTP/1.1 400 Missing machine id"},
      {Request("GET", kNotes + "?mid=m1&netClass=n1"), "HTTP/1.1 400 Missing contact id"},
      {Request("GET", kNotes + "?mid=m1&contactId=c1"), "HTTP/1.1 400 Missing contact id"},
      {Request("GET", kNotes + "?mid=m1&contactId=c%001&netClass=n1"),
       "HTTP/1.1 400 Invalid contact id"},
      {Post(notes, note, ""), "HTTP/1.1 400 Missing Content-Type"},
      {Post(notes, note, "application/json; charset=utf-8"), "HTTP/1.1 400 Invalid Content-Type"},
      {Post(notes, "{\"note\":"), "HTTP/1.1 400 Invalid content"},
      {Post(notes, R"({"note":"n"})"), "HTTP/1.1 400 Invalid content"},
      {Post(notes, "[]"), "HTTP/1.1 400 Invalid content"},
      {Request("PUT", notes), "HTTP/1.1 400 Invalid Request"},
      {Request("get", notes), "HTTP/1.1 400 Invalid Request"},
      {Request("GET", "/rovaza/v1/other.json" + kQuery), "HTTP/1.1 404 Interface not found"},
      {Post("/", note), "HTTP/1.1 404 Interface not found"},
      // A JSON body of many values and no note costs no more than its size.
      {Post(notes,
            [] {
              std::string many = "[";
              for (int i = 0; i < 140000; ++i) many += "{},";
              return many + "{}]";
            }()),
       "HTTP/1.1 400 Invalid content"},
  });
}

// The framing refusals come before the path is looked at.
TEST_F(ContractTest, FramingRefusals) {
  const std::string notes = kNotes + kQuery;
  Expect({
      {Request("POST", notes, "Content-Length: 1x\r\n"), "HTTP/1.1 400 Bad Request"},
      {Request("GET", "/elsewhere", "Content-Length: 1\r\nContent-Length: 2\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {Request("POST", notes, "Transfer-Encoding: gzip, chunked\r\n"),
       "HTTP/1.1 501 Not Implemented"},
      {"GET " + notes + " HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET " + notes + " HTTP/1.0\r\n\r\n", "HTTP/1.0 204 No content"},
      {Request("POST", notes, "Content-Type: application/json\r\nContent-Length: 16777217\r\n"),
       "HTTP/1.1 413 Content too large"},
      {Request("GET", notes,
               [] {
                 std::string fields;
                 for (int i = 0; i < 101; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
                 return fields;
               }()),
       "HTTP/1.1 431 Request Header Fields Too Large"},
  });
}

// With few descriptors the connections are few: 40 leave 21 beside the database's
// reserve and the reply files.
class CrowdedContractTest : public ContractTest {
 protected:
  static constexpr int kConnections = 21;
  CrowdedContractTest() { descriptors = 40; }
};

// At the limit, a newcomer takes the place of the oldest connection that waits for
// its request, and that one is told why before it is closed.
TEST_F(CrowdedContractTest, ANewcomerAtTheLimitEndsAWaitingConnectionWithAReason) {
  const std::string head = Request("GET", kNotes + kQuery);
  const std::string partial = head.substr(0, head.size() - 2);  // the block not ended
  std::vector<int> waiting;
  for (int i = 0; i < kConnections; ++i) {
    int s = e2e::OpenConnection();
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    waiting.push_back(s);
  }
  // Sent after the others have arrived: their requests have begun.
  EXPECT_EQ(StatusLine(e2e::HttpExchange(head)), "HTTP/1.1 204 No content");

  std::string told;
  char buffer[4096];
  for (ssize_t n; (n = recv(waiting[0], buffer, sizeof buffer, 0)) > 0;)
    told.append(buffer, static_cast<size_t>(n));
  e2e::RecordReply(partial, told);
  EXPECT_EQ(StatusLine(told), "HTTP/1.1 503 Server busy");
  EXPECT_NE(told.find("{\"status\":503,\"error\":\"Server busy\"}"), std::string::npos);
  for (int s : waiting) close(s);
}

// A database that cannot take the statements: the notes table is gone.
TEST_F(ContractTest, DatabaseFailureIsAServerError) {
  const std::string notes = kNotes + kQuery;
  Expect({{Post(notes, R"({"note":"n","signature":"s"})"), "HTTP/1.1 204 OK"}});
  e2e::RunResult drop = e2e::RunShell("sqlite3 " + dataDir + "/vovEdavidu.db 'DROP TABLE notes'");
  ASSERT_EQ(drop.exitCode, 0) << drop.output;
  Expect({
      {Post(notes, R"({"note":"n","signature":"s"})"), "HTTP/1.1 500 Server Error"},
      {Request("GET", notes), "HTTP/1.1 500 Server Error"},
  });
}

}  // namespace
