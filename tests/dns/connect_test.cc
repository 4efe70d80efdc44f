// The connect operations of the socket class: numeric hosts, resolved names, SRV
// targets and TLSA lookups, against the responder and loopback ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dns.h"
#include "platform/winsock.h"
#include "tests/dns/dns_responder.h"
#include "tests/dns/socket_fixture.h"

namespace {

using R = DnsResponder;
using Queries = std::vector<std::pair<std::string, uint16_t>>;

class ConnectTest : public ::testing::Test {
 protected:
  // Directs lookups to the responder before a test connects, so names resolve to the answers set
  // up here and the queries can be inspected.
  void SetUp() override { server.UseForLookups(); }

  // A socket object ready to connect: family 2 or 23 with a handle, 0 without.
  static std::unique_ptr<Probe> MakeProbe(int family) {
    auto probe = std::make_unique<Probe>();
    EXPECT_TRUE(probe->Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, family));
    return probe;
  }

  DnsResponder server;
};

TEST_F(ConnectTest, NumericHostConnectsWithoutQuery) {
  // Port 0 lets the system pick a free port, which the cases then read back through port().
  Listener v4("127.0.0.1", 0);
  Listener v6("::1", 0);
  // An object that already has a handle returns FALSE with WSAEWOULDBLOCK although its connect is
  // under way. An object of family 0 returns TRUE. Both report success later through OnConnect.
  const struct {
    int family;
    const char16_t* host;
    uint16_t port;
    BOOL result;
  } cases[] = {
      {2, u"127.0.0.1", v4.port(), FALSE},
      {23, u"::1", v6.port(), FALSE},
      {0, u"127.0.0.1", v4.port(), TRUE},
      {0, u"::1", v6.port(), TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    auto probe = MakeProbe(c.family);
    // Clears the thread's last error, so that the value checked below comes from this call.
    WSASetLastError(0);
    EXPECT_EQ(probe->Connect(c.host, c.port, 0), c.result);
    if (!c.result) {
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    EXPECT_EQ(probe->GetState(), SocketState::Connecting);
    ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
    EXPECT_EQ(probe->connects, std::vector<int>{0});
    EXPECT_EQ(probe->GetState(), SocketState::Connected);
    EXPECT_EQ(probe->GetFamily(), c.host[0] == u':' ? 23 : 2);
  }
  EXPECT_EQ(v4.Accepted(), 2);
  EXPECT_EQ(v6.Accepted(), 2);
  EXPECT_TRUE(server.Queries().empty());
}

// The family decides the query type; a failed lookup reaches OnConnect with the
// DNS status and bit 31. A socket with a handle is connecting while the lookup runs;
// one without (family 0) reports no error code and keeps its state.
TEST_F(ConnectTest, NameIsLookedUpByFamily) {
  const struct {
    int family;
    uint16_t type;
    int error;
    bool connecting;
  } cases[] = {{2, DNS_TYPE_A, WSAEWOULDBLOCK, true},
               {23, DNS_TYPE_AAAA, WSAEWOULDBLOCK, true},
               {0, DNS_TYPE_ALL, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    auto probe = MakeProbe(c.family);
    const SocketState before = probe->GetState();
    // Each family gets a name of its own, such as "missing23.test", so that the query found below
    // cannot be one from an earlier case.
    std::string name = "missing" + std::to_string(c.family) + ".test";
    WSASetLastError(WSAECONNREFUSED);  // left over from an earlier call
    EXPECT_FALSE(probe->Connect(std::u16string(name.begin(), name.end()).c_str(), 80, 0));
    EXPECT_EQ(WSAGetLastError(), c.error);
    EXPECT_EQ(probe->GetState(), c.connecting ? SocketState::Connecting : before);
    // The cookie is -1 when no lookup is pending, so any other value shows that one was started.
    EXPECT_NE(probe->Cookie(), -1);
    ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
    EXPECT_EQ(probe->connects,
              std::vector<int>{static_cast<int>(0x80000000u | DNS_ERROR_RCODE_NAME_ERROR)});
    EXPECT_EQ(probe->hostResolved, 0);
    Queries queries = server.Queries();
    auto first = std::find_if(queries.begin(), queries.end(),
                              [&](const auto& query) { return query.first == name; });
    ASSERT_NE(first, queries.end());
    EXPECT_EQ(first->second, c.type);
  }
}

TEST_F(ConnectTest, CnameChainWithoutAddressEndsWithNoAddress) {
  // Nine records lead from c0 to c9, each answered with nothing but the next name, so the chain
  // never reaches an address.
  for (int i = 0; i < 9; ++i) {
    std::string name = "c" + std::to_string(i) + ".test";
    server.Answer(name, DNS_TYPE_ALL, {R::Cname(name, "c" + std::to_string(i + 1) + ".test")});
  }
  auto probe = MakeProbe(0);
  EXPECT_FALSE(probe->Connect(u"c0.test", 80, 0));
  ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
  // The lookups themselves succeeded, so there is no DNS status to report and bit 31 stands alone.
  EXPECT_EQ(probe->connects, std::vector<int>{static_cast<int>(0x80000000u)});
  // The queries are for c0 to c5: the first name and five followed aliases. The limit is reached
  // well before the records run out.
  EXPECT_EQ(server.Queries().size(), 6u);
}

// 127.0.0.2 refuses, 127.0.0.3 listens; ::1 listens too but comes after IPv4.
TEST_F(ConnectTest, CandidatesAreTriedInOrderFailingSilently) {
  // The IPv6 listener uses the same port as this one, so the ::1 candidate would also succeed if
  // it were tried too early.
  Listener third("127.0.0.3", 0);
  Listener v6("::1", third.port());
  server.Answer("multi.test", DNS_TYPE_ALL,
                {R::Aaaa("multi.test", "::1"), R::A("multi.test", "127.0.0.2"),
                 R::A("multi.test", "127.0.0.3")});
  auto probe = MakeProbe(0);
  EXPECT_FALSE(probe->Connect(u"multi.test", third.port(), 0));
  ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
  EXPECT_EQ(probe->connects, std::vector<int>{0});
  EXPECT_EQ(probe->hostResolved, 1);
  EXPECT_EQ(probe->GetState(), SocketState::Connected);
  EXPECT_EQ(third.Accepted(), 1);
  EXPECT_EQ(v6.Accepted(), 0);
}

TEST_F(ConnectTest, OnlyTheLastFailureIsReported) {
  // Nothing listens on this port, so all three candidates are refused and the object runs out of
  // addresses.
  uint16_t port = ClosedPort();
  server.Answer("closed.test", DNS_TYPE_ALL,
                {R::A("closed.test", "127.0.0.2"), R::A("closed.test", "127.0.0.3"),
                 R::Aaaa("closed.test", "::1")});
  auto probe = MakeProbe(0);
  probe->Connect(u"closed.test", port, 0);
  ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
  // Gives a second report time to arrive, since the wait above ends with the first one.
  PumpFor(100);
  EXPECT_EQ(probe->connects, std::vector<int>{WSAECONNREFUSED});
}

// A TCP connect to a multicast address fails inside the call, so no event would
// ever report it.
TEST_F(ConnectTest, CandidateRefusedOnTheSpotMovesOnOrIsReported) {
  Listener listener("127.0.0.1", 0);
  server.Answer("mixed.test", DNS_TYPE_ALL,
                {R::A("mixed.test", "224.0.0.1"), R::A("mixed.test", "127.0.0.1")});
  server.Answer("group.test", DNS_TYPE_ALL, {R::A("group.test", "224.0.0.1")});
  auto mixed = MakeProbe(0);
  auto group = MakeProbe(0);
  // The first object has a working address after the refused one and must move on to it by itself.
  // The second has no other candidate, so its error must still reach OnConnect or the caller would
  // wait forever.
  mixed->Connect(u"mixed.test", listener.port(), 0);
  group->Connect(u"group.test", listener.port(), 0);
  ASSERT_TRUE(PumpUntil([&] { return !mixed->connects.empty() && !group->connects.empty(); }));
  EXPECT_EQ(mixed->connects, std::vector<int>{0});
  EXPECT_EQ(group->connects, std::vector<int>{WSAENETUNREACH});
  EXPECT_EQ(listener.Accepted(), 1);
}

TEST_F(ConnectTest, ResultForObjectThatConnectedMeanwhileIsDropped) {
  Listener listener("127.0.0.1", 0);
  server.Answer("slow.test", DNS_TYPE_ALL, {R::A("slow.test", "127.0.0.1")});
  // The delay holds back the answer long enough for the direct connect below to come first.
  server.Delay("slow.test", DNS_TYPE_ALL, 200);
  auto probe = MakeProbe(0);
  probe->Connect(u"slow.test", listener.port(), 0);
  auto address = SocketAddress("127.0.0.1", listener.port());
  probe->Connect(reinterpret_cast<const SOCKADDR*>(address.data()),
                 static_cast<int>(address.size()));
  // Connecting by address gives up the pending lookup at once, so the late answer no longer
  // belongs to this object.
  EXPECT_EQ(probe->Cookie(), -1);
  ASSERT_TRUE(PumpUntil([&] { return !server.Queries().empty() && !probe->connects.empty(); }));
  // Waits well past the 200 ms delay, so an answer that was wrongly accepted would show as a
  // resolved host or a second connection.
  PumpFor(500);
  EXPECT_EQ(probe->hostResolved, 0);
  EXPECT_EQ(probe->connects, std::vector<int>{0});
  EXPECT_EQ(listener.Accepted(), 1);
}

TEST_F(ConnectTest, SrvTriesLowestPriorityThenFirstNameWithGivenPortForZero) {
  Listener listener("127.0.0.1", 0);
  // Priority decides before the name: 0.test sorts first by name but has priority 20, so it comes
  // last. Of the two records with priority 10, a.test precedes b.test.
  server.Answer("_x._tcp.srv.test", DNS_TYPE_SRV,
                {R::Srv("_x._tcp.srv.test", 20, 0, 9, "0.test"),
                 R::Srv("_x._tcp.srv.test", 10, 0, 9, "b.test"),
                 R::Srv("_x._tcp.srv.test", 10, 0, 0, "a.test")});
  server.Answer("a.test", DNS_TYPE_ALL, {R::A("a.test", "127.0.0.1")});
  auto probe = MakeProbe(0);
  EXPECT_TRUE(probe->ConnectSrv(u"_x._tcp.srv.test", u"srv.test", listener.port(), 0));
  ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
  EXPECT_EQ(probe->srvResolved, 1);
  ASSERT_EQ(probe->srvTargets.size(), 1u);
  EXPECT_EQ(probe->srvTargets[0].target, u"a.test");
  // The reported target keeps the port 0 of its record. The given port is filled in for the
  // connect itself, as the accepted connection proves.
  EXPECT_EQ(probe->srvTargets[0].port, 0);
  std::vector<std::u16string> order;
  for (const auto& entry : probe->SrvEntries()) order.push_back(entry.target);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"a.test", u"b.test", u"0.test"}));
  EXPECT_EQ(probe->connects, std::vector<int>{0});
  EXPECT_EQ(listener.Accepted(), 1);
}

TEST_F(ConnectTest, SrvWithoutTargetConnectsToTheHost) {
  Listener listener("127.0.0.1", 0);
  // No SRV answer is set up for this name, so the object is told of an empty result once and then
  // connects to the host argument with the given port.
  auto probe = MakeProbe(0);
  EXPECT_TRUE(probe->ConnectSrv(u"_x._tcp.none.test", u"127.0.0.1", listener.port(), 0));
  ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
  EXPECT_EQ(probe->srvResolved, 1);
  EXPECT_TRUE(probe->srvTargets.empty());
  EXPECT_EQ(probe->connects, std::vector<int>{0});
  EXPECT_EQ(listener.Accepted(), 1);
}

// A new ConnectSrv leaves the running lookup behind; its answer, which comes first,
// is ignored.
TEST_F(ConnectTest, RestartedSrvLookupIgnoresTheEarlierAnswer) {
  server.Answer("_x._tcp.old.test", DNS_TYPE_SRV,
                {R::Srv("_x._tcp.old.test", 1, 0, 1, "old.test")});
  // The old answer comes after 100 ms and the new one after 400 ms, so the old one arrives while
  // the object is waiting for an SRV answer. Had it been accepted, old.test would be the target.
  server.Delay("_x._tcp.old.test", DNS_TYPE_SRV, 100);
  server.Answer("_x._tcp.new.test", DNS_TYPE_SRV,
                {R::Srv("_x._tcp.new.test", 1, 0, 1, "new.test")});
  server.Delay("_x._tcp.new.test", DNS_TYPE_SRV, 400);
  auto probe = MakeProbe(0);
  probe->ConnectSrv(u"_x._tcp.old.test", u"old.test", 1, 0);
  probe->ConnectSrv(u"_x._tcp.new.test", u"new.test", 1, 0);
  ASSERT_TRUE(PumpUntil([&] { return probe->srvResolved > 0; }));
  // Pumps on after the first result, so that a second callback would raise the count above 1.
  PumpFor(100);
  EXPECT_EQ(probe->srvResolved, 1);
  ASSERT_EQ(probe->srvTargets.size(), 1u);
  EXPECT_EQ(probe->srvTargets[0].target, u"new.test");
}

// An SRV lookup that outlives its object's wait is left running; when its answer
// comes, the slot belongs to another object with a lookup of its own.
TEST_F(ConnectTest, AbandonedSrvAnswerNeverReachesTheNextHolderOfTheSlot) {
  server.UseForLookups(3);
  server.Answer("_x._tcp.a.test", DNS_TYPE_SRV, {R::Srv("_x._tcp.a.test", 1, 0, 1, "a.test")});
  // Both answers take 1500 ms and this lookup starts first, so its answer is due while the second
  // object is still waiting for its own.
  server.Delay("_x._tcp.a.test", DNS_TYPE_SRV, 1500);
  server.Answer("_x._tcp.b.test", DNS_TYPE_SRV, {R::Srv("_x._tcp.b.test", 1, 0, 1, "b.test")});
  server.Delay("_x._tcp.b.test", DNS_TYPE_SRV, 1500);
  auto keeper = MakeProbe(2);  // keeps the thread's window
  auto first = MakeProbe(0);   // no handle: the lookup alone holds its slot
  first->ConnectSrv(u"_x._tcp.a.test", u"a.test", 1, 0);
  int slot = first->GetSlotIndex();
  ASSERT_NE(slot, -1);
  first.reset();  // gives up after its wait

  std::unique_ptr<Probe> second;
  // Slots are handed out in turn, so objects are created and dropped until one lands in the
  // abandoned slot. The number of tries is bounded, so the test fails instead of hanging if the
  // slot never returns.
  for (int i = 0; i < 2000 && !second; ++i) {
    auto candidate = MakeProbe(2);
    if (candidate->GetSlotIndex() == slot) second = std::move(candidate);
  }
  ASSERT_TRUE(second) << "slot " << slot << " never came round again";
  second->ConnectSrv(u"_x._tcp.b.test", u"b.test", 1, 0);
  ASSERT_TRUE(PumpUntil([&] { return second->srvResolved > 0; }));
  EXPECT_EQ(second->srvResolved, 1);
  ASSERT_EQ(second->srvTargets.size(), 1u);
  // Both answers are addressed to the same slot, so the slot number alone cannot tell them apart.
  // Taking the first to arrive would give a.test here.
  EXPECT_EQ(second->srvTargets[0].target, u"b.test");
  EXPECT_EQ(server.Queries().size(), 2u);
}

TEST_F(ConnectTest, TlsaLookupKeepsTheFirstRecordWithData) {
  // The first record has no data and is skipped. The second, with the bytes AB CD, is kept, and
  // the third is ignored although it has data as well.
  server.Answer("_443._tcp.h", DNS_TYPE_TLSA,
                {R::Tlsa("_443._tcp.h", 3, 1, 1, ""), R::Tlsa("_443._tcp.h", 2, 0, 1, "\xAB\xCD"),
                 R::Tlsa("_443._tcp.h", 1, 1, 2, "\x01")});
  auto probe = MakeProbe(2);
  probe->Connect(u"h", 443, ConnectTlsaFlag);
  ASSERT_TRUE(PumpUntil([&] { return probe->Tlsa() != nullptr && !probe->connects.empty(); }));
  // Once the result has been taken over, the object no longer holds on to the lookup thread.
  EXPECT_EQ(probe->TlsaThread(), nullptr);
  const TlsaRecord* record = probe->Tlsa();
  EXPECT_EQ(record->usage, 2);
  EXPECT_EQ(record->selector, 0);
  EXPECT_EQ(record->matchingType, 1);
  ASSERT_EQ(record->dataLength, 2u);
  EXPECT_EQ(record->data[0], 0xAB);
  EXPECT_EQ(record->data[1], 0xCD);
  Queries queries = server.Queries();
  EXPECT_NE(std::find(queries.begin(), queries.end(),
                      std::make_pair(std::string("_443._tcp.h"), DNS_TYPE_TLSA)),
            queries.end());
}

TEST_F(ConnectTest, TlsaAnswerForObjectWithoutSlotIsLost) {
  Listener listener("127.0.0.1", 0);
  // The name is built from the port and the host text as given to Connect, even when the host is a
  // numeric address.
  std::string name = "_" + std::to_string(listener.port()) + "._tcp.127.0.0.1";
  server.Answer(name, DNS_TYPE_TLSA, {R::Tlsa(name, 3, 1, 1, "\x01\x02")});
  auto probe = MakeProbe(0);
  // Without a handle or a name to resolve, the object has no slot when the TLSA lookup starts, and
  // so no place the answer could be sent to.
  ASSERT_EQ(probe->GetSlotIndex(), -1);
  EXPECT_TRUE(probe->Connect(u"127.0.0.1", listener.port(), ConnectTlsaFlag));
  ASSERT_NE(probe->TlsaThread(), nullptr);
  // Waiting for the thread to end makes sure that the lookup has finished, so a missing record
  // below cannot mean that the answer is just late.
  ASSERT_EQ(WaitForSingleObject(probe->TlsaThread(), 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(PumpUntil([&] { return !probe->connects.empty(); }));
  PumpFor(50);
  EXPECT_EQ(probe->Tlsa(), nullptr);
  // The numeric host needs no address query, so the TLSA query stands alone in the list.
  EXPECT_EQ(server.Queries(), (Queries{{name, DNS_TYPE_TLSA}}));
}

// An object that took a slot for a lookup before it had a handle must give the slot
// back when it is destroyed: the lookup's answer would otherwise find a dead object
// there.
TEST_F(ConnectTest, DestroyedObjectWithoutHandleLeavesNoSlot) {
  server.Answer("late.test", DNS_TYPE_ALL, {R::A("late.test", "127.0.0.1")});
  server.Delay("late.test", DNS_TYPE_ALL, 100);
  // A second object with a handle stays alive throughout, so the number of used slots can still be
  // read after the probe is gone.
  auto keeper = MakeProbe(2);
  int32_t used = keeper->UsedSlots();
  auto probe = MakeProbe(0);
  probe->Connect(u"late.test", 1, 0);
  // The name lookup takes the slot even though the object has no handle yet; destroying the object
  // must bring the number back down.
  EXPECT_EQ(keeper->UsedSlots(), used + 1);
  probe.reset();
  EXPECT_EQ(keeper->UsedSlots(), used);
  PumpUntil([&] { return !server.Queries().empty(); });
  // The answer is delayed by 100 ms, so it falls within this wait, after the object has been
  // destroyed.
  PumpFor(300);  // the answer arrives; under the sanitizers a dead object would show
}

}  // namespace
