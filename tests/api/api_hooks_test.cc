/*
 * Tests how a request finds its hook. The registry tests fill the global hook list with probes, or
 * with the real registration, and drive it through an in-memory connection; the routing tests send
 * requests through a loopback server to the registered notes hook. The hook list outlives a single
 * test, so each registry test empties it with DestroyApiHooks, while the fixture's database object
 * does so for the routing tests.
 */
#include "api/api_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api/notes_hook.h"
#include "api_test_support.h"
#include "core/utf.h"
#include "loopback_server.h"

namespace {

// Records its calls and answers with its own status, or declines.
class CProbeHook : public CApiHook {
 public:
  CProbeHook(std::vector<std::string>* log, std::string name, HRESULT result)
      : log(log), name(std::move(name)), result(result) {}
  // Leaves a trace in the log, so a test can check that a hook was deleted, and in which order.
  ~CProbeHook() override { log->push_back("~" + name); }

  // A negative result declines and must send nothing, so that the next hook can still reply; zero
  // or more means this hook has answered.
  HRESULT HandleRequest(HttpMessage& request, const char* body, unsigned bodyLength,
                        CAsyncHttpSocket& connection) override {
    log->push_back(name + " " + qor::WideToUtf8String(request.method.c_str()) + " " +
                   std::string(body ? body : "<null>", bodyLength));
    if (result >= 0) connection.SendJsonReply(200, u"probe");
    return result;
  }

 private:
  // Borrowed from the test, and written to even by the destructor, so it must outlive the hook.
  std::vector<std::string>* log;
  std::string name;
  HRESULT result;
};

// Of the four probes, the first declines with -1, the second is passed over for its path, and the
// third answers with 1, which keeps the fourth from being called. The made-up method shows that
// routing leaves the method to the hook.
TEST(ApiHookRegistry, TriesHooksForThePathInOrderUntilOneAnswers) {
  std::vector<std::string> log;
  g_apiHooks.push_back({u"/p", new CProbeHook(&log, "declines", -1)});
  g_apiHooks.push_back({u"/other", new CProbeHook(&log, "other", 0)});
  g_apiHooks.push_back({u"/p", new CProbeHook(&log, "answers", 1)});
  g_apiHooks.push_back({u"/p", new CProbeHook(&log, "unreached", 0)});

  Reply reply = ParseReply(MemoryExchange(MakeRequest("BREW", "/p", {}, "xy")));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 probe");
  EXPECT_EQ(log, (std::vector<std::string>{"declines BREW xy", "answers BREW xy"}));

  log.clear();
  DestroyApiHooks();
  EXPECT_TRUE(g_apiHooks.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"~declines", "~other", "~answers", "~unreached"}));
}

TEST(ApiHookRegistry, EveryHookDecliningGivesTheNotFoundEnvelope) {
  std::vector<std::string> log;
  g_apiHooks.push_back({u"/p", new CProbeHook(&log, "first", -1)});
  // As a signed 32-bit value 0x80004005 is -2147467259, so it declines just as -1 does.
  g_apiHooks.push_back({u"/p", new CProbeHook(&log, "second", static_cast<HRESULT>(0x80004005))});

  Reply reply = ParseReply(MemoryExchange(MakeRequest("GET", "/p")));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Interface not found");
  EXPECT_EQ(log.size(), 2u);
  DestroyApiHooks();
}

TEST(ApiHookRegistry, RegistersTheNotesEndpointOnce) {
  RegisterApiHooks();
  ASSERT_EQ(g_apiHooks.size(), 1u);
  EXPECT_EQ(g_apiHooks[0].path, u"/rovaza/v1/notes.json");
  EXPECT_EQ(g_apiHooks[0].path.size(), 21u);
  EXPECT_NE(dynamic_cast<CApiHookNotes*>(g_apiHooks[0].hook), nullptr);
  DestroyApiHooks();
  EXPECT_TRUE(g_apiHooks.empty());
}

// Members are built in order and destroyed in reverse: the hooks and the database exist before the
// server starts, and the server is gone before they are.
class ApiRoutingTest : public ::testing::Test {
 protected:
  TempNotesDatabase database;
  LoopbackServer server;
};

// Escapes are decoded before the comparison, so %2E counts as a dot, %72 as an r and %2F as a
// slash. After that, case, a trailing slash or one extra character makes a different path.
TEST_F(ApiRoutingTest, MatchesTheDecodedPathExactly) {
  // A request that reaches the notes hook without a contact gets its answer; any
  // other path gets the routing's 404.
  const std::string kReached = "HTTP/1.1 400 Missing contact id";
  const std::string kNotFound = "HTTP/1.1 404 Interface not found";
  struct Case {
    std::string method;
    std::string target;
    std::string statusLine;
  } cases[] = {
      {"GET", "/rovaza/v1/notes.json?mid=1", kReached},
      {"DELETE", "/rovaza/v1/notes.json?mid=1", kReached},
      {"GET", "/rovaza/v1/notes%2Ejson?mid=1", kReached},
      {"GET", "/%72ovaza%2Fv1/notes.json?mid=1", kReached},
      {"GET", "/ROVAZA/V1/NOTES.JSON?mid=1", kNotFound},
      {"GET", "/rovaza/v1/Notes.json?mid=1", kNotFound},
      {"GET", "/rovaza/v1/notes.json/?mid=1", kNotFound},
      {"GET", "/rovaza/v1/notes?mid=1", kNotFound},
      {"GET", "/rovaza/v1/notes.json%20?mid=1", kNotFound},
      {"GET", "/rovaza/v1/notes.jsonx?mid=1", kNotFound},
      {"GET", "/rovaza/v1/", kNotFound},
      {"POST", "/", kNotFound},
  };
  for (const Case& c : cases) {
    Reply reply = ParseReply(server.Exchange(MakeRequest(c.method, c.target)));
    EXPECT_EQ(reply.statusLine, c.statusLine) << c.method << " " << c.target;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << c.target;
  }
}

TEST_F(ApiRoutingTest, NotFoundReplyIsExact) {
  std::string raw = server.Exchange(MakeRequest("GET", "/"));
  const std::string head =
      "HTTP/1.1 404 Interface not found\r\n"
      "Connection: Close\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 44\r\n"
      "\r\n";
  // Fatal on a mismatch, since taking the body from a reply shorter than the head would throw.
  ASSERT_EQ(raw.substr(0, head.size()), head);
  std::string body = raw.substr(head.size());
  // 44 bytes is the compact form, without spaces; the comparison of parsed values below leaves the
  // order of the keys free.
  EXPECT_EQ(body.size(), 44u);
  JsonPtr value{ParseJson(body.c_str())};
  JsonPtr expected{ParseJson("{\"status\":404,\"error\":\"Interface not found\"}")};
  EXPECT_TRUE(json_equal(value.get(), expected.get())) << body;
}

}  // namespace
