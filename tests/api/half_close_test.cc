// A client may close its sending side once it has sent its request and still read
// the answer (printf ... | nc -N, HTTP/1.0 scripts, some proxies): every request is
// answered, and every note acknowledged is stored, whether the service is idle or
// busy with another client's long lists.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "api_test_support.h"
#include "loopback_server.h"

namespace {

const std::string kJson = "Content-Type: application/json";
std::string Notes(const std::string& contact) {
  return "/rovaza/v1/notes.json?mid=m&contactId=" + contact + "&netClass=n";
}
std::string Body(const std::string& note) {
  return "{\"note\":\"" + note + "\",\"signature\":\"s\"}";
}
std::string Chunked(const std::string& body) {
  std::string half = body.substr(0, body.size() / 2), rest = body.substr(body.size() / 2);
  char sizes[64];
  snprintf(sizes, sizeof sizes, "%zx", half.size());
  std::string chunked = sizes + std::string("\r\n") + half + "\r\n";
  snprintf(sizes, sizeof sizes, "%zx", rest.size());
  return chunked + sizes + "\r\n" + rest + "\r\n0\r\n\r\n";
}

class HalfCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 10; ++i)
      Store("ten", MakeRequest("POST", Notes("ten"), {kJson}, Body("t")));
    // A list of many slices: about 2 MB of notes.
    const std::string note(2000, 'l');
    for (int i = 0; i < 1000; ++i)
      Store("long", MakeRequest("POST", Notes("long"), {kJson}, Body(note)));
  }
  void Store(const std::string& contact, const std::string& request) {
    ASSERT_EQ(ParseReply(server.Exchange(request)).statusLine, "HTTP/1.1 204 OK") << contact;
  }
  // Sends `request`, closes the sending side, and reads the answer.
  std::string HalfClosed(const std::string& request) {
    LoopbackClient client(server.Port());
    client.Send(request);
    client.ShutDownSending();
    return ParseReply(client.ReadReply()).statusLine;
  }
  // Each kind of request 20 times, half-closed; every answer and every note checked.
  void AllAnswered() {
    size_t before = ReadStoredNotes().size();
    const std::string post = MakeRequest("POST", Notes("p"), {kJson}, Body("posted"));
    const std::string chunked = "POST " + Notes("p") + " HTTP/1.1\r\n" + kJson +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(Body("chunked"));
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(HalfClosed(post), "HTTP/1.1 204 OK") << i;
      EXPECT_EQ(HalfClosed(chunked), "HTTP/1.1 204 OK") << i;
      EXPECT_EQ(HalfClosed(MakeRequest("GET", Notes("ten"))), "HTTP/1.1 200 Found") << i;
      EXPECT_EQ(HalfClosed(MakeRequest("GET", Notes("long"))), "HTTP/1.1 200 Found") << i;
    }
    EXPECT_EQ(ReadStoredNotes().size(), before + 40);
  }

  TempNotesDatabase database;
  LoopbackServer server;
};

TEST_F(HalfCloseTest, EveryRequestIsAnsweredWhenIdle) { AllAnswered(); }

TEST_F(HalfCloseTest, EveryRequestIsAnsweredBesideLongLists) {
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0};
  std::thread other([&] {
    while (!stop) {
      if (ParseReply(server.Exchange(MakeRequest("GET", Notes("long")))).statusLine ==
          "HTTP/1.1 200 Found")
        ++lists;
    }
  });
  AllAnswered();
  stop = true;
  other.join();
  EXPECT_GT(lists.load(), 0);
}

}  // namespace
