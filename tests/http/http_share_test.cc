// How connections share the service's memory and its reply files: by client address,
// so that no address can crowd the others out; and large replies that wait for slow
// readers in files rather than in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/utf.h"
#include "tests/http/memory_socket.h"
#include "tests/temp_dir.h"

namespace {

using Phase = CAsyncHttpSocket::Phase;

const char kGet[] = "GET /x HTTP/1.1\r\n\r\n";

// Answers 200 with `size` bytes of a pattern.
std::string Pattern(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
  return body;
}
std::function<void(CAsyncHttpSocket&)> Reply(size_t size) {
  return [size](CAsyncHttpSocket& connection) {
    std::string body = Pattern(size);
    connection.AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(body.size()));
    connection.SendResponseHeaders(200, u"OK");
    connection.SendBody(body.data(), static_cast<int32_t>(body.size()));
  };
}

using Client = MemoryClient<CRecordingHttpSocket>;

class ShareTest : public ::testing::Test {
 protected:
  ShareTest() {
    limits.memoryBudget = 64 * 1024;
    limits.spoolBudget = 8 * 1024 * 1024;
  }
  void TearDown() override {
    if (listener) listener->RemoveAll();
    if (!spoolDir.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(spoolDir)) << "a reply file outlived its reply";
      std::filesystem::remove_all(spoolDir);
    }
  }

  void Listen(bool withSpool = false) {
    listener = std::make_unique<CMemoryHttpListener>(limits);
    if (withSpool) {
      spoolDir = qor::test::MakeTempDir("qor-spool-");
      listener->SetSpoolFolder(qor::Utf8ToWideString((spoolDir.string() + "/").c_str()));
    }
  }
  // A request from 127.0.0.`host` whose reply of `replySize` bytes (unless the client
  // has an answer of its own) the client reads `reads` bytes at a time (0: never),
  // enough by default to see its status line.
  void Request(Client& client, uint8_t host, size_t replySize, int reads = 64,
               const std::string& request = kGet) {
    if (!client.wire.answer) client.wire.answer = Reply(replySize);
    client.wire.sendLimit = reads;
    listener->client = IN_ADDR_W{{127, 0, 0, host}};
    client.connection = AcceptMemoryConnection<CRecordingHttpSocket>(*listener, client.wire);
    client.owner = listener.get();
    client.wire.input = request;
    NotifyReadable(*listener, client.connection, client.wire);
  }
  void ReadAll(Client& client) {
    client.wire.sendLimit = -1;
    while (!client.wire.destroyed && client.connection->GetPhase() == Phase::Answering)
      Notify(*listener, [&] { client.connection->OnSend(0); });
  }

  HttpLimits limits;
  std::unique_ptr<CMemoryHttpListener> listener;
  std::filesystem::path spoolDir;
};

// While there is room, one address may use all of it: a proxy or a NAT is many
// clients behind one address.
TEST_F(ShareTest, OneAddressMayUseAllTheRoomThereIs) {
  Listen();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>());
    Request(*clients.back(), 2, 11 * 1024);
    EXPECT_EQ(clients.back()->Status(), "HTTP/1.1 200 OK") << i;
  }
  EXPECT_GT(listener->GetHeldBytes(), limits.memoryBudget * 3 / 4);
  for (const auto& client : clients) EXPECT_FALSE(client->wire.destroyed);
}

// With the budget spent, a request from an address below an even share makes room:
// of the address that holds the most, the oldest connection that may give way ends.
// A reply under way is finished; one whose reader has stopped gives way. With none
// to end, the request is refused, and nobody is cut off for it.
TEST_F(ShareTest, AFullBudgetMakesRoomFromTheLargestHolder) {
  Listen();
  Client a1, a2, b, c, d, e;
  Request(a1, 2, 15 * 1024);
  Request(a2, 2, 15 * 1024);
  Request(b, 3, 15 * 1024);
  Request(c, 4, 20 * 1024);
  ASSERT_EQ(a2.Status(), "HTTP/1.1 200 OK");
  ASSERT_EQ(c.Status(), "HTTP/1.1 200 OK");
  ASSERT_GE(listener->GetHeldBytes(), limits.memoryBudget);

  // Every reply is leaving: none gives way.
  Request(d, 5, 10);
  EXPECT_EQ(d.Status(), "HTTP/1.1 503 Server busy");
  EXPECT_FALSE(a1.wire.destroyed || a2.wire.destroyed || b.wire.destroyed || c.wire.destroyed);

  // a's readers stop; the reply that stands still, however much it has sent, gives way.
  a1.wire.sendLimit = a2.wire.sendLimit = 0;
  listener->SweepAfter(kReaderStoppedMs);
  Request(e, 5, 10);
  EXPECT_EQ(e.Status(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(a1.wire.destroyed);  // a's oldest
  EXPECT_FALSE(a2.wire.destroyed);
  EXPECT_FALSE(b.wire.destroyed || c.wire.destroyed);
  EXPECT_LT(listener->GetHeldBytes(), limits.memoryBudget);
}

// A body that would grow past the budget makes room the same way, or is told 503
// when its address would hold the most.
TEST_F(ShareTest, ABodyMakesRoomOrIsRefused) {
  Listen();
  Client a, b, upload, greedy;
  Request(a, 2, 30 * 1024, 0);
  Request(b, 3, 30 * 1024, 0);
  listener->SweepAfter(kReaderStoppedMs);
  ASSERT_GE(listener->GetHeldBytes(), 60u * 1024);
  const std::string body(8 * 1024, 'b');
  const std::string post = "POST /x HTTP/1.1\r\nContent-Length: 8192\r\n\r\n" + body;
  Request(upload, 4, 10, 64, post);
  EXPECT_EQ(upload.wire.dispatches, 1);
  EXPECT_TRUE(a.wire.destroyed != b.wire.destroyed);  // one of the two equal holders
  Client& survivor = a.wire.destroyed ? b : a;
  // A body that would pass an even share, and the survivor's holding, is refused.
  Request(greedy, 5, 10, 64,
          "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(60000, 'g'));
  EXPECT_EQ(greedy.Status(), "HTTP/1.1 503 Server busy");
  EXPECT_EQ(greedy.wire.dispatches, 0);
  EXPECT_FALSE(survivor.wire.destroyed);
}

// Work that takes `slices` slices of a millisecond each on the test's clock, noting
// each one in `log`, then answers 200.
class SlicedWork : public CRequestWork {
 public:
  SlicedWork(CMemoryHttpListener& listener, std::string* log, char name, int slices)
      : listener(listener), log(log), name(name), left(slices) {}
  Next Step(CAsyncHttpSocket& connection) override {
    listener.elapsedUs += kSliceUs;
    *log += name;
    if (--left > 0) return Next::More;
    Reply(10)(connection);
    return Next::Done;
  }

 private:
  CMemoryHttpListener& listener;
  std::string* log;
  char name;
  int left;
};

// Slices go to the address that has used the thread least: a small request of an
// address that has been quiet goes before the next slice of a busy address, and a busy
// address's own requests take turns with each other. Nothing runs when it is read:
// the order in which requests arrive decides nothing.
TEST_F(ShareTest, SlicesGoFairlyBetweenAddresses) {
  Listen();
  std::string log;
  auto sliced = [&](char name, int slices) {
    return [this, &log, name, slices](CAsyncHttpSocket& c) {
      c.Continue(std::make_unique<SlicedWork>(*listener, &log, name, slices));
    };
  };
  Client known, busy, second, idle;
  Request(known, 3, 10);  // the idle address has been served before
  listener->runsTurns = false;
  busy.wire.answer = sliced('a', 4);
  Request(busy, 2, 0, 64, kGet);
  second.wire.answer = sliced('b', 2);
  Request(second, 2, 0, 64, kGet);
  idle.wire.answer = sliced('i', 1);
  Request(idle, 3, 0, 64, kGet);
  EXPECT_EQ(log, "");  // all wait for the thread
  EXPECT_EQ(busy.connection->GetPhase(), Phase::Waiting);
  while (listener->GetFirstConnection() && log.size() < 7) listener->TakeTurn();
  EXPECT_EQ(log, "iababaa");
  for (Client* client : {&busy, &second, &idle}) EXPECT_EQ(client->Status(), "HTTP/1.1 200 OK");
}

// However many requests of one address wait for the thread, none is refused for
// their number (a proxy is many clients behind one address); a request that waits
// past its limit gets 503. A client that closes its sending side while its request
// waits is still answered; one whose connection is reset has it dropped unworked.
TEST_F(ShareTest, WaitingIsNotCountedButEnds) {
  limits.waitMs = 5000;
  Listen();
  listener->runsTurns = false;  // the thread stays busy elsewhere
  std::string log;
  Client running;
  running.wire.answer = [&](CAsyncHttpSocket& c) {
    c.Continue(std::make_unique<SlicedWork>(*listener, &log, 'r', 100));
  };
  Request(running, 2, 0, 64, kGet);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(std::make_unique<Client>());
    Request(*waiting.back(), 3, 10);
    EXPECT_EQ(waiting.back()->connection->GetPhase(), Phase::Waiting) << i;
  }

  Client& halfClosed = *waiting[1];
  halfClosed.wire.closed = true;
  Notify(*listener, [&] { halfClosed.connection->OnClose(0); });
  EXPECT_FALSE(halfClosed.wire.destroyed);
  Client& reset = *waiting[2];
  Notify(*listener, [&] { reset.connection->OnClose(WSAECONNRESET); });
  EXPECT_TRUE(reset.wire.destroyed);
  EXPECT_EQ(reset.wire.output, "");

  listener->SweepAfter(limits.waitMs + 10);
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (i == 2) continue;
    EXPECT_EQ(waiting[i]->Status(), "HTTP/1.1 503 Server busy") << i;
    EXPECT_EQ(waiting[i]->wire.dispatches, 0) << i;
  }
  EXPECT_EQ(running.Status(), "HTTP/1.1 503 Server busy");
}

// Room is made for an address by what it holds, not by what it asks for: with the
// reply files full of other addresses' replies whose readers have stopped, a reply
// made in pieces by an address that holds none gets its room from the largest
// holder, one connection of it.
TEST_F(ShareTest, AReplyMadeInPiecesGetsRoomByWhatItsAddressHolds) {
  limits.spoolBudget = 6 * 1024 * 1024;
  limits.memoryBudget = 4 * 1024 * 1024;  // room for the first MiB of the body
  Listen(true);
  const size_t large = 2 * 1024 * 1024;
  Client held[3];
  for (uint8_t i = 0; i < 3; ++i) Request(held[i], 2 + i, large, 0);
  ASSERT_EQ(listener->GetHeldBytes(Pool::Spool), 3 * large);
  listener->SweepAfter(kReaderStoppedMs);

  Client made;
  made.wire.answer = [&](CAsyncHttpSocket& c) {
    std::string piece = Pattern(512 * 1024);
    for (size_t sent = 0; sent < large; sent += piece.size())
      ASSERT_TRUE(c.AppendBody(piece.data(), piece.size()));
    c.AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(c.BodySize()));
    c.SendResponseHeaders(200, u"OK");
  };
  Request(made, 9, 0);
  EXPECT_EQ(made.Status(), "HTTP/1.1 200 OK");
  int ended = 0;
  for (Client& client : held) ended += client.wire.destroyed ? 1 : 0;
  EXPECT_EQ(ended, 1);
  ReadAll(made);
  EXPECT_EQ(made.wire.fileBytes, large);
}

// A reply file leaves a few megabytes per call to a reader that keeps up, the rest
// after the events that came meanwhile, so one fast reader cannot hold the thread.
TEST_F(ShareTest, AReplyFileLeavesInPartsBetweenOtherEvents) {
  limits.spoolBudget = 64 * 1024 * 1024;
  Listen(true);
  const size_t size = 10 * 1024 * 1024;
  Client reader;
  Request(reader, 2, size, -1);
  int calls = 1;
  while (reader.connection->GetPhase() == Phase::Answering && calls < 100) {
    EXPECT_LE(reader.wire.fileBytes, size_t{4} * 1024 * 1024 * calls);
    Notify(*listener, [&] { listener->SendTurn(); });
    ++calls;
  }
  EXPECT_EQ(reader.wire.fileBytes, size);
  EXPECT_EQ(calls, 3);
}

// Reply files take descriptors, so no more are open at once than the limit leaves
// for them: a large reply past it gets 503, and one fits again once a file is gone.
TEST_F(ShareTest, ReplyFilesAreCountedAgainstTheirDescriptors) {
  limits.maxReplyFiles = 1;
  Listen(true);
  const size_t large = 2 * 1024 * 1024;
  Client first, second, third;
  Request(first, 2, large, 0);
  Request(second, 3, large);
  EXPECT_EQ(second.Status(), "HTTP/1.1 503 Server busy");
  ReadAll(first);
  EXPECT_EQ(first.wire.fileBytes, large);
  Request(third, 4, large);
  EXPECT_EQ(third.Status(), "HTTP/1.1 200 OK");
}

// A client that is gone is noticed at once: a reset after its half-close, a send that
// fails, or a file send that fails or sends nothing ends the connection, and its
// reply file and its share go with it, while a reply waits for it.
TEST_F(ShareTest, AClientThatIsGoneLeavesNothingBehind) {
  Listen(true);
  const size_t large = 2 * 1024 * 1024;
  struct Case {
    const char* name;
    size_t reply;
    std::function<void(Client&)> gone;
  };
  auto send = [this](Client& client) { Notify(*listener, [&] { client.connection->OnSend(0); }); };
  const Case cases[] = {
      {"reset after the half-close", large,
       [this](Client& client) {
         Notify(*listener, [&] { client.connection->OnClose(0); });
         ASSERT_FALSE(client.wire.destroyed);
         Notify(*listener, [&] { client.connection->OnClose(WSAECONNRESET); });
       }},
      {"send fails", 100 * 1024,
       [&](Client& client) {
         client.wire.sendError = WSAECONNRESET;
         send(client);
       }},
      {"file send fails", large,
       [&](Client& client) {
         client.wire.sendError = WSAECONNABORTED;
         send(client);
       }},
      {"file send sends nothing", large,
       [&](Client& client) {
         client.wire.sendLimit = -1;
         client.wire.fileEnded = true;
         send(client);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    Request(client, 2, c.reply, 0);
    ASSERT_EQ(client.connection->GetPhase(), Phase::Answering);
    ASSERT_EQ(listener->GetHeldBytes(Pool::Spool), c.reply > kSpoolThreshold ? c.reply : 0);
    c.gone(client);
    EXPECT_TRUE(client.wire.destroyed);
    EXPECT_EQ(listener->GetConnectionCount(), 0);
    EXPECT_EQ(listener->GetHeldBytes(), 0u);
    EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(spoolDir));
  }
}

// A reply above the threshold leaves from a file as the client reads it, byte for
// byte what it would be from memory, while the connection holds little memory; at or
// below the threshold it never touches a file.
TEST_F(ShareTest, LargeRepliesLeaveFromAFile) {
  Listen(true);
  for (size_t size : {size_t{kSpoolThreshold} + 1, size_t{3} * 1024 * 1024 + 17}) {
    SCOPED_TRACE(size);
    Client spooled;
    Request(spooled, 2, size, 100000);
    EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), size);
    EXPECT_LT(listener->GetHeldBytes(), 64u * 1024);
    ReadAll(spooled);
    EXPECT_EQ(spooled.wire.fileBytes, size);
    EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
    EXPECT_TRUE(spooled.wire.shutDown);

    CMemoryHttpListener plain;
    FakeWire memory;
    memory.answer = Reply(size);
    AcceptMemoryConnection<CRecordingHttpSocket>(plain, memory);
    memory.input = kGet;
    Notify(plain, [&] { plain.GetFirstConnection()->OnReceive(0); });
    EXPECT_TRUE(spooled.wire.output == memory.output);
    plain.RemoveAll();
  }

  Client small;
  Request(small, 2, kSpoolThreshold);
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 0u);
  ReadAll(small);
  EXPECT_EQ(small.wire.fileBytes, 0u);
}

// The reply files are shared out as memory is: one address may fill them, a reply
// that finds them full gets 503 in its place while the replies in them leave, and
// room is made from a reply whose reader has stopped. A file goes with its connection.
TEST_F(ShareTest, ReplyFilesHaveABudgetOfTheirOwn) {
  limits.spoolBudget = 6 * 1024 * 1024;
  Listen(true);
  const size_t large = 2 * 1024 * 1024;
  Client a1, a2, b, c, d, e;
  Request(a1, 2, large);
  Request(a2, 2, large);
  Request(b, 3, large);
  ASSERT_EQ(listener->GetHeldBytes(Pool::Spool), 3 * large);
  for (Client* client : {&a1, &a2, &b}) EXPECT_EQ(client->Status(), "HTTP/1.1 200 OK");

  auto refused = [this](Client& client) {
    ReadAll(client);
    EXPECT_EQ(client.wire.dispatches, 1);
    EXPECT_EQ(client.Status(), "HTTP/1.1 503 Server busy");
    EXPECT_NE(client.wire.output.find("{\"status\":503,\"error\":\"Server busy\"}"),
              std::string::npos);
  };
  Request(c, 4, large);
  refused(c);
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 3 * large);

  a1.wire.sendLimit = 0;
  listener->SweepAfter(kReaderStoppedMs);
  Request(d, 5, large);
  EXPECT_EQ(d.Status(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(a1.wire.destroyed);
  ASSERT_EQ(listener->GetHeldBytes(Pool::Spool), 3 * large);

  Request(e, 6, large);
  refused(e);
  EXPECT_EQ(listener->GetHeldBytes(Pool::Spool), 3 * large);
  EXPECT_FALSE(a2.wire.destroyed || b.wire.destroyed || d.wire.destroyed);
}

}  // namespace
