// The HTTP classes over real loopback connections: the listener and its connections
// live on the test thread, which pumps its messages while a client thread talks to
// the listener's port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/utf.h"
#include "http/http_listener.h"
#include "http/http_parse.h"
#include "http/http_socket.h"
#include "platform/messages.h"
#include "platform/winsock.h"
#include "tests/temp_dir.h"

namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
using Clock = std::chrono::steady_clock;

Pairs ToPairs(const std::deque<HttpField>& fields) {
  Pairs pairs;
  for (const HttpField& f : fields) pairs.emplace_back(f.name, f.value);
  return pairs;
}

// What the recording connections were handed, for the test thread to look at.
struct Record {
  int dispatches = 0;
  HttpMessage request;
  std::string body;
  bool bodyNull = false;
  int sendCalls = 0;  // direct calls by the writers included
};

// Records the request and answers "200 OK" with `reply` as body.
class CRecordingConnection : public CAsyncHttpSocket {
 public:
  CRecordingConnection(CAsyncHttpListener* listener, Record* record, const std::string* reply)
      : CAsyncHttpSocket(listener), record(record), reply(reply) {}

  void OnRequest(HttpMessage* message, const char* body, uint32_t length) override {
    ++record->dispatches;
    record->request = *message;
    record->bodyNull = body == nullptr;
    record->body.assign(body ? body : "", length);
    AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(reply->size()));
    SendResponseHeaders(200, u"OK");
    SendBody(reply->data(), static_cast<int32_t>(reply->size()));
  }

  void OnSend(int error) override {
    ++record->sendCalls;
    CAsyncHttpSocket::OnSend(error);  // may end the object
  }

 private:
  Record* record;
  const std::string* reply;
};

class LoopbackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener) {
      // Whatever the client left open ends with the client's close.
      Pump([&] { return listener->GetConnectionCount() == 0; });
      EXPECT_EQ(listener->GetConnectionCount(), 0);
      listener->Close(1);
      listener.reset();
    }
  }

  void Listen(CAsyncHttpListener::ConnectionFactory factory) {
    ListenWith(std::make_unique<CAsyncHttpListener>(std::move(factory)));
  }

  void ListenWith(std::unique_ptr<CAsyncHttpListener> made) {
    listener = std::move(made);
    ASSERT_TRUE(listener->Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W))
        << "error " << WSAGetLastError();
    ASSERT_TRUE(listener->Listen(5)) << "error " << WSAGetLastError();
    SOCKADDR_IN address{};
    int length = sizeof address;
    ASSERT_EQ(win::getsockname(listener->GetSocketHandle(), reinterpret_cast<SOCKADDR*>(&address),
                               &length),
              0);
    port = ntohs_w(address.sin_port);
  }

  CAsyncHttpSocket* MakeRecording(CAsyncHttpListener* owner) {
    return new CRecordingConnection(owner, &record, &reply);
  }

  void ListenRecording() {
    Listen([this](CAsyncHttpListener* owner) { return MakeRecording(owner); });
  }

  // A blocking client connected to the listener, or INVALID_SOCKET.
  SOCKET Connect() const {
    SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, IPPROTO_TCP_W);
    SOCKADDR_IN address{};
    address.sin_family = AF_INET_W;
    address.sin_port = htons_w(static_cast<uint16_t>(port));
    address.sin_addr = IN_ADDR_W{{127, 0, 0, 1}};
    if (win::connect(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address) == 0) return s;
    win::closesocket(s);
    return INVALID_SOCKET;
  }

  // Runs the test thread's messages for `ms` milliseconds.
  void PumpFor(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    Pump([&] { return Clock::now() >= until; });
  }

  // Runs the test thread's messages until `done` holds or ten seconds have passed.
  void Pump(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // One message at a time: a listener that spins must not keep the test here.
    while (!done() && Clock::now() < deadline) {
      MSG message;
      if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&message);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A client connects, sends `pieces` with a pause between them (and then ends its
  // sending side, when asked to), then reads until the server closes; returns
  // everything it read. `lastReceive` gets the result of the read that ended it: 0
  // for an orderly close, SOCKET_ERROR for a reset.
  std::string Exchange(const std::vector<std::string>& pieces, int readDelayMs = 0,
                       bool halfClose = false, int* lastReceive = nullptr) {
    std::atomic<bool> finished{false};
    std::atomic<SOCKET> client{INVALID_SOCKET};
    std::string received;
    std::thread thread([&] {
      SOCKET s = Connect();
      client = s;
      if (s != INVALID_SOCKET) {
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          win::send(s, pieces[i].data(), static_cast<int>(pieces[i].size()), 0);
        }
        if (halfClose) win::shutdown(s, SD_SEND);
        std::this_thread::sleep_for(std::chrono::milliseconds(readDelayMs));
        char buffer[4096];
        int n;
        while ((n = win::recv(s, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
        if (lastReceive) *lastReceive = n;
      }
      finished = true;
    });
    Pump([&] { return finished.load(); });
    if (!finished) {
      ADD_FAILURE() << "the server neither answered nor closed";
      win::shutdown(client, SD_BOTH);
    }
    thread.join();
    win::closesocket(client);
    return received;
  }

  std::unique_ptr<CAsyncHttpListener> listener;
  int port = 0;
  Record record;
  std::string reply = "ok";
};

// Accepts fail while `failing`, as Windows' fail when it runs out of buffers: the
// failed accept lets FD_ACCEPT come again, so the waiting connection is reported at
// once.
class CFailingAcceptListener : public CAsyncHttpListener {
 public:
  using CAsyncHttpListener::CAsyncHttpListener;

  BOOL Accept(CAsyncSocketEx& target, SOCKADDR* address, int* length) override {
    if (!failing) return CAsyncHttpListener::Accept(target, address, length);
    ++failures;
    AsyncSelect(eventMask);  // a new selection reports the waiting connection
    WSASetLastError(WSAENOBUFS);
    return FALSE;
  }

  bool failing = true;
  int failures = 0;
};

// Drops the accept notifications while `deaf`, as a notification the system lost:
// with no accept to ask for the next one, none comes for the connections behind it.
class CDeafListener : public CAsyncHttpListener {
 public:
  using CAsyncHttpListener::CAsyncHttpListener;

  void OnAccept(int error) override {
    if (!deaf) return CAsyncHttpListener::OnAccept(error);
    ++dropped;
  }

  bool deaf = true;
  int dropped = 0;
};

const char kOk[] = "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok";

TEST_F(LoopbackTest, RequestLineExample) {
  ListenRecording();
  EXPECT_EQ(Exchange({"GET /a%41b+c?x=1&y=%42 HTTP/1.1\r\n\r\n"}), kOk);
  ASSERT_EQ(record.dispatches, 1);
  EXPECT_EQ(record.request.method, u"GET");
  EXPECT_EQ(record.request.path, u"/aAb c");
  EXPECT_EQ(record.request.version, u"HTTP/1.1");
  EXPECT_EQ(ToPairs(record.request.params), (Pairs{{u"x", u"1"}, {u"y", u"B"}}));
  EXPECT_TRUE(record.request.headers.empty());
  EXPECT_TRUE(record.bodyNull);
}

TEST_F(LoopbackTest, HeaderWhitespaceQueryQuirksAndPathDecoding) {
  ListenRecording();
  Exchange(
      {"GET /%zz%41?a=1&&b=&=3&c&x=a=b&net.class=1 HTTP/1.0\r\n"
       "Host:   h \r\nName : v\r\nNoColon\r\n\r\n"});
  ASSERT_EQ(record.dispatches, 1);
  EXPECT_EQ(record.request.path, u"/zA");
  EXPECT_EQ(ToPairs(record.request.params),
            (Pairs{{u"a", u"1"}, {u"b", u""}, {u"x", u"a=b"}, {u"class", u"1"}}));
  EXPECT_EQ(ToPairs(record.request.headers),
            (Pairs{{u"Host", u"h "}, {u"Name ", u"v"}, {u"NoColon", u""}}));

  record = Record{};
  Exchange({"GET /abc% HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(record.request.path, u"/abc");
}

TEST_F(LoopbackTest, BodyInTwoPiecesIsDispatchedOnce) {
  ListenRecording();
  EXPECT_EQ(Exchange({"POST /n HTTP/1.1\r\ncontent-length: 5\r\n\r\nhe", "llo"}), kOk);
  EXPECT_EQ(record.dispatches, 1);
  EXPECT_EQ(record.body, "hello");
}

TEST_F(LoopbackTest, HeaderBlockOverTheLimitEndsTheConnectionWithoutAResponse) {
  ListenRecording();
  const std::pair<const char*, std::string> cases[] = {
      {"no end of the header block", std::string(kMaxHeaderBlock + 1, 'a')},
      {"a very long burst", std::string(300000, 'a') + "\r\n\r\n"},
  };
  for (const auto& [label, input] : cases) {
    EXPECT_EQ(Exchange({input}), "") << label;
    Pump([&] { return listener->GetConnectionCount() == 0; });
    EXPECT_EQ(listener->GetConnectionCount(), 0) << label;
  }
  EXPECT_EQ(record.dispatches, 0);
}

// The connections waiting in the system's queue are all taken on one notification,
// so none waits behind the loop's other work.
TEST_F(LoopbackTest, OneAcceptNotificationTakesEveryWaitingConnection) {
  ListenRecording();
  std::vector<SOCKET> clients;
  for (int i = 0; i < 4; ++i) {
    SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, IPPROTO_TCP_W);
    SOCKADDR_IN address{};
    address.sin_family = AF_INET_W;
    address.sin_port = htons_w(static_cast<uint16_t>(port));
    address.sin_addr = IN_ADDR_W{{127, 0, 0, 1}};
    ASSERT_EQ(win::connect(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
    clients.push_back(s);
  }
  MSG message;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (listener->GetConnectionCount() == 0 && Clock::now() < deadline) {
    if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  EXPECT_EQ(listener->GetConnectionCount(), 4);
  for (SOCKET s : clients) win::closesocket(s);
}

// The default connection class answers with its debug page and closes by itself.
TEST_F(LoopbackTest, DebugPage) {
  Listen(nullptr);
  std::string expected =
      "HTTP/1.1 404 Not Found\r\nConnection: Close\r\n"
      "Content-Type: text/plain; charset=utf-16\r\nContent-Length: 144\r\n\r\n";
  for (char c : std::string("Debug page (404 -> '/x')\r\n\r\nHeaders:\r\n\r\n\tHost: h\r\n"
                            "\r\n\r\nParams:\r\n\r\n\ta: 1\r\n")) {
    expected += c;
    expected += '\0';
  }
  EXPECT_EQ(Exchange({"GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n"}), expected);
}

// A reply larger than the socket takes at once, to a client that starts reading
// late: it leaves over several send notifications, whole and in order, from memory
// or from a file, and only then does the connection close.
TEST_F(LoopbackTest, LargeReplyLeavesWholeBeforeTheClose) {
  reply.resize(16 * 1024 * 1024);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
  ListenRecording();
  const std::filesystem::path spool = qor::test::MakeTempDir("qor-spool-");
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from memory");
    if (fromFile) listener->SetSpoolFolder(qor::Utf8ToWideString((spool.string() + "/").c_str()));
    record.sendCalls = 0;
    std::string received = Exchange({"GET / HTTP/1.1\r\n\r\n"}, 300);
    const std::string head =
        "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 16777216\r\n\r\n";
    ASSERT_EQ(received.size(), head.size() + reply.size());
    EXPECT_TRUE(received.compare(0, head.size(), head) == 0);
    EXPECT_TRUE(received.compare(head.size(), reply.size(), reply) == 0);
    EXPECT_GT(record.sendCalls, 2);  // the two writers' own attempts, then notifications
    Pump([&] { return listener->GetConnectionCount() == 0; });
    EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(spool);
}

// The server ends the connection itself, gracefully: a client that sends more after
// its request, with it or later, or ends its sending side before it reads, still
// gets the whole reply and then an orderly close, never a reset.
TEST_F(LoopbackTest, ServerClosesGracefullyAfterTheWholeReply) {
  reply.resize(4 * 1024 * 1024);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
  ListenRecording();
  const std::string head =
      "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 4194304\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool halfClose;
  };
  const Case cases[] = {
      {"extra bytes later", {"GET / HTTP/1.1\r\n\r\n", std::string(100000, 'x')}, false},
      {"extra bytes at once", {"GET / HTTP/1.1\r\n\r\n" + std::string(100000, 'x')}, false},
      {"a second request at once", {"GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"}, false},
      {"half-close", {"GET / HTTP/1.1\r\n\r\n"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int last = 1;
    std::string received = Exchange(c.pieces, 500, c.halfClose, &last);
    EXPECT_EQ(last, 0);
    ASSERT_EQ(received.size(), head.size() + reply.size());
    EXPECT_TRUE(received.compare(head.size(), reply.size(), reply) == 0);
    EXPECT_EQ(record.request.path, u"/");
    Pump([&] { return listener->GetConnectionCount() == 0; });
    EXPECT_EQ(listener->GetConnectionCount(), 0);
  }
}

// A body far larger than one notification reads, sent at once: the socket stays
// readable, so the rest comes with the next notifications.
TEST_F(LoopbackTest, LargeBodyArrivesOverSeveralNotifications) {
  ListenRecording();
  const std::string body(1024 * 1024 + 17, 'b');
  EXPECT_EQ(Exchange({"POST / HTTP/1.1\r\nContent-Length: 1048593\r\n\r\n" + body}), kOk);
  EXPECT_EQ(record.dispatches, 1);
  EXPECT_TRUE(record.body == body);
}

// A client that ends its sending side after its request, then resets the connection
// (it closes with its reply unread) is gone: its connection ends at once, with its
// reply file and its share, rather than when the send limit runs out.
TEST_F(LoopbackTest, ResetAfterTheClientsHalfCloseEndsTheConnectionAtOnce) {
  reply.assign(16 * 1024 * 1024, 'r');
  ListenRecording();
  const std::filesystem::path spool = qor::test::MakeTempDir("qor-spool-");
  listener->SetSpoolFolder(qor::Utf8ToWideString((spool.string() + "/").c_str()));
  SOCKET client = Connect();
  ASSERT_NE(client, INVALID_SOCKET);
  const char kRequest[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(win::send(client, kRequest, sizeof kRequest - 1, 0), int{sizeof kRequest - 1});
  ASSERT_EQ(win::shutdown(client, SD_SEND), 0);
  Pump([&] { return listener->GetHeldBytes(Pool::Spool) > 0; });
  PumpFor(200);  // the reply fills the client's buffers, and the send waits
  ASSERT_EQ(listener->GetConnectionCount(), 1);
  ASSERT_GT(listener->GetHeldBytes(Pool::Spool), 0u);

  win::closesocket(client);
  Pump([&] { return listener->GetConnectionCount() == 0; });
  EXPECT_EQ(listener->GetConnectionCount(), 0);
  EXPECT_EQ(listener->GetHeldBytes(), 0u);
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  std::filesystem::remove_all(spool);
}

// A connection the factory makes no object for is closed, and the listener goes on
// to the next: it must not be left waiting for an accept that never comes.
TEST_F(LoopbackTest, ConnectionWithoutAnObjectIsClosedAndTheNextServed) {
  int made = 0;
  Listen([&](CAsyncHttpListener* owner) { return made++ == 0 ? nullptr : MakeRecording(owner); });
  SOCKET dropped = Connect();
  SOCKET served = Connect();
  const char kRequest[] = "GET /b HTTP/1.1\r\n\r\n";
  ASSERT_EQ(win::send(served, kRequest, sizeof kRequest - 1, 0), int{sizeof kRequest - 1});
  Pump([&] { return record.dispatches > 0; });
  // Only once the listener has come this far can the reads below not wait forever.
  ASSERT_EQ(record.dispatches, 1) << "the listener heard of no connection after the first";
  char buffer[256];
  EXPECT_EQ(win::recv(dropped, buffer, sizeof buffer, 0), 0);
  std::string received;
  for (int n; (n = win::recv(served, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, n);
  EXPECT_EQ(received, kOk);
  win::closesocket(dropped);
  win::closesocket(served);
}

// Accepts that fail for want of buffers, with no connection to give way, do not
// spin on the waiting connection: the listener waits for the next sweep, then takes
// it.
TEST_F(LoopbackTest, AcceptThatCannotSucceedDoesNotSpin) {
  auto made = std::make_unique<CFailingAcceptListener>(
      [this](CAsyncHttpListener* owner) { return MakeRecording(owner); });
  CFailingAcceptListener* failing = made.get();
  ListenWith(std::move(made));
  SOCKET client = Connect();
  ASSERT_NE(client, INVALID_SOCKET);
  Pump([&] { return failing->failures > 0; });
  PumpFor(300);
  EXPECT_EQ(failing->failures, 1);

  failing->failing = false;
  listener->Sweep(listener->Now());
  Pump([&] { return listener->GetConnectionCount() == 1; });
  EXPECT_EQ(listener->GetConnectionCount(), 1);
  win::closesocket(client);
}

// A lost accept notification costs a sweep, never the connections behind it.
TEST_F(LoopbackTest, LostAcceptNotificationIsMadeGoodByTheSweep) {
  auto made = std::make_unique<CDeafListener>(
      [this](CAsyncHttpListener* owner) { return MakeRecording(owner); });
  CDeafListener* deaf = made.get();
  ListenWith(std::move(made));
  SOCKET first = Connect();
  ASSERT_NE(first, INVALID_SOCKET);
  Pump([&] { return deaf->dropped > 0; });
  SOCKET second = Connect();
  ASSERT_NE(second, INVALID_SOCKET);
  PumpFor(300);
  EXPECT_EQ(deaf->dropped, 1);
  EXPECT_EQ(listener->GetConnectionCount(), 0);

  deaf->deaf = false;
  listener->Sweep(listener->Now());
  Pump([&] { return listener->GetConnectionCount() == 2; });
  EXPECT_EQ(listener->GetConnectionCount(), 2);
  win::closesocket(first);
  win::closesocket(second);
}

}  // namespace
