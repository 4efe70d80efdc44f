// The resolver's work (queries, CNAME following, candidates) against the responder.
#include "net/resolve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/dns.h"
#include "tests/dns/dns_responder.h"

namespace {

using R = DnsResponder;
using Queries = std::vector<std::pair<std::string, uint16_t>>;

// Family 2 is IPv4 and anything else is read as IPv6. The longest IPv6 text takes 46 bytes with
// its terminator, so 64 is enough.
std::string Text(const AddressCandidate& c) {
  char text[64];
  inet_ntop(c.family == 2 ? AF_INET : AF_INET6, c.address, text, sizeof text);
  return text;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { server.UseForLookups(); }

  // Resolves `host` with one query type; the candidates as text.
  std::vector<std::string> Resolve(const char16_t* host, int32_t type, int32_t& error) {
    std::deque<AddressCandidate> candidates;
    error = ResolveCandidates(host, {type}, 8080, candidates);
    std::vector<std::string> out;
    for (const auto& c : candidates) {
      EXPECT_EQ(c.port, 8080);
      EXPECT_EQ(c.length, c.family == 2 ? 4 : 16);
      out.push_back(Text(c));
    }
    return out;
  }

  DnsResponder server;
};

TEST_F(ResolveTest, Ipv4CandidatesComeFirstInAnswerOrder) {
  // The families are interleaved on purpose: the expected list moves both IPv4 addresses to the
  // front and keeps the answer order within each family.
  server.Answer("dual.test", DNS_TYPE_ALL,
                {R::Aaaa("dual.test", "2001:db8::1"), R::A("dual.test", "192.0.2.1"),
                 R::Aaaa("dual.test", "2001:db8::2"), R::A("dual.test", "192.0.2.2")});
  // Starts at a value that success does not give, so the check for 0 below shows that the call
  // wrote it.
  int32_t error = -1;
  EXPECT_EQ(Resolve(u"dual.test", DNS_TYPE_ALL, error),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}));
  EXPECT_EQ(error, 0);
}

// When ANY is refused, the A answer stands for the name; the AAAA query runs only
// when there is no A answer either.
TEST_F(ResolveTest, RefusedAnyFallsBackToAThenAaaa) {
  server.Refuse(DNS_TYPE_ALL);
  server.Answer("dual.test", DNS_TYPE_A, {R::A("dual.test", "192.0.2.1")});
  server.Answer("dual.test", DNS_TYPE_AAAA, {R::Aaaa("dual.test", "2001:db8::1")});
  // With no A entry the name is still known, so its A query gets an empty answer rather than a
  // name error, and the AAAA query follows.
  server.Answer("six.test", DNS_TYPE_AAAA, {R::Aaaa("six.test", "2001:db8::6")});
  int32_t error = -1;
  EXPECT_EQ(Resolve(u"dual.test", DNS_TYPE_ALL, error), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(Resolve(u"six.test", DNS_TYPE_ALL, error), (std::vector<std::string>{"2001:db8::6"}));
  // The types are 255 for ANY, 1 for A and 28 for AAAA. dual.test has no query of type 28, since
  // its A answer was enough, while six.test needs all three.
  EXPECT_EQ(server.Queries(), (Queries{{"dual.test", 255},
                                       {"dual.test", 1},
                                       {"six.test", 255},
                                       {"six.test", 1},
                                       {"six.test", 28}}));
}

TEST_F(ResolveTest, AddressRepeatedThroughCnameAppearsOnce) {
  server.Answer("alias.test", DNS_TYPE_A,
                {R::Cname("alias.test", "mid.test"), R::Cname("mid.test", "real.test"),
                 R::A("real.test", "192.0.2.9")});
  server.Answer("mid.test", DNS_TYPE_A,
                {R::Cname("mid.test", "real.test"), R::A("real.test", "192.0.2.9")});
  server.Answer("real.test", DNS_TYPE_A,
                {R::A("real.test", "192.0.2.9"), R::A("real.test", "192.0.2.10")});
  int32_t error = -1;
  EXPECT_EQ(Resolve(u"alias.test", DNS_TYPE_A, error),
            (std::vector<std::string>{"192.0.2.9", "192.0.2.10"}));
  EXPECT_EQ(error, 0);
}

TEST_F(ResolveTest, CnameChainWithoutAddressStopsAfterFiveFurtherQueries) {
  // Nine links lead from c0.test to c9.test. The chain is longer than the limit, so the lookup
  // ends because of the limit and not for want of a next name.
  for (int i = 0; i < 9; ++i) {
    std::string name = "c" + std::to_string(i) + ".test";
    server.Answer(name, DNS_TYPE_A, {R::Cname(name, "c" + std::to_string(i + 1) + ".test")});
  }
  int32_t error = 0;
  EXPECT_TRUE(Resolve(u"c0.test", DNS_TYPE_A, error).empty());
  // Bit 31 stands alone: the queries themselves succeeded, so there is no status to put in the low
  // bits.
  EXPECT_EQ(static_cast<uint32_t>(error), 0x80000000u);
  Queries expected;
  // The first query for c0.test and five further ones, c1.test to c5.test, make six.
  for (int i = 0; i <= 5; ++i) expected.push_back({"c" + std::to_string(i) + ".test", 1});
  EXPECT_EQ(server.Queries(), expected);
}

TEST_F(ResolveTest, FailedQueryGivesItsStatusWithBit31) {
  server.Answer("known.test", DNS_TYPE_A, {R::A("known.test", "192.0.2.1")});
  const struct {
    const char16_t* host;
    int32_t type;
    uint32_t error;
  } cases[] = {
      {u"missing.test", DNS_TYPE_A, 0x80000000u | DNS_ERROR_RCODE_NAME_ERROR},
      {u"known.test", DNS_TYPE_AAAA, 0x80000000u | DNS_INFO_NO_RECORDS},
      {u"", DNS_TYPE_ALL, 0x80000000u | DNS_ERROR_INVALID_NAME},
  };
  // `error` starts at 0 in each case, so a value left over from the case before cannot satisfy the
  // check.
  for (const auto& c : cases) {
    int32_t error = 0;
    EXPECT_TRUE(Resolve(c.host, c.type, error).empty());
    EXPECT_EQ(static_cast<uint32_t>(error), c.error);
  }
}

// An answer that is all CNAME records, each pointing back at the name, would take
// millions of queries to follow to the full depth.
TEST_F(ResolveTest, CnameFanOutIsBounded) {
  // The one address comes first and forty CNAME records follow. Following each of them through
  // five levels would end in 40^5, about 102 million, queries.
  std::vector<DnsResponder::Record> answer{R::A("fan.test", "192.0.2.1")};
  for (int i = 0; i < 40; ++i) answer.push_back(R::Cname("fan.test", "fan.test"));
  server.Answer("fan.test", DNS_TYPE_A, answer);
  int32_t error = -1;
  EXPECT_EQ(Resolve(u"fan.test", DNS_TYPE_A, error), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(error, 0);
  // An upper bound and not an exact count, so the test does not fix how the resolver spends its
  // queries.
  EXPECT_LE(server.Queries().size(), 48u);
}

}  // namespace
