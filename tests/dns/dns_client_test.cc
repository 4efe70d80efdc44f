// The DNS client against a responder of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/dns.h"
#include "tests/dns/dns_responder.h"

namespace {

using R = DnsResponder;

// Gives each byte one UTF-16 unit, which is right only for ASCII text such as the names used here.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// A null pointer gives an empty string, so a name missing from a record fails its comparison
// instead of crashing the test.
std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) out += static_cast<char>(*text);
  return out;
}

// Owns one answer list.
struct Answer {
  // Has no initial value; Query or the caller sets it before it is read.
  DNS_STATUS status;
  DNS_RECORD* list = nullptr;
  // Runs after failed queries too, when `list` is still null. Pass an Answer by reference: a copy
  // would free the same list twice.
  ~Answer() { DnsFree(list, DnsFreeRecordList); }
  // The pointers are borrowed from `list` and must not outlive this Answer.
  std::vector<DNS_RECORD*> Records() const {
    std::vector<DNS_RECORD*> out;
    for (DNS_RECORD* r = list; r; r = r->pNext) out.push_back(r);
    return out;
  }
};

class DnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server.UseForLookups(); }
  // The widened name is a temporary that lives to the end of the full expression, so its c_str()
  // stays valid through the call.
  void Query(const std::string& name, WORD type, Answer& answer) {
    answer.status =
        DnsQuery_W(Wide(name).c_str(), type, DNS_QUERY_STANDARD, nullptr, &answer.list, nullptr);
  }
  DnsResponder server;
};

TEST_F(DnsClientTest, DecodesEachRecordTypeInAnswerOrder) {
  // This entry is for ANY itself, so the reply carries the records in the order listed here.
  // Without it the responder would gather the name's other entries in order of type number.
  server.Answer(
      "www.example.test", DNS_TYPE_ALL,
      {R::Cname("www.example.test", "host.example.test"), R::A("host.example.test", "192.0.2.7"),
       R::Aaaa("host.example.test", "2001:db8::9"),
       R::Srv("www.example.test", 10, 60, 5060, "sip.example.test"),
       R::Tlsa("www.example.test", 3, 1, 2, "\x01\x02\xFF"),
       R::Raw("www.example.test", 16, "\x03txt")});
  Answer answer;
  Query("www.example.test", DNS_TYPE_ALL, answer);
  ASSERT_EQ(answer.status, 0);
  auto records = answer.Records();
  // The indexes below rely on this count, so a mismatch has to end the test here.
  ASSERT_EQ(records.size(), 6u);

  EXPECT_EQ(records[0]->wType, DNS_TYPE_CNAME);
  EXPECT_EQ(Narrow(records[0]->pName), "www.example.test");
  EXPECT_EQ(Narrow(records[0]->Data.CNAME.pNameHost), "host.example.test");

  EXPECT_EQ(records[1]->wType, DNS_TYPE_A);
  EXPECT_EQ(records[1]->wDataLength, 4);
  EXPECT_EQ(Narrow(records[1]->pName), "host.example.test");
  const BYTE v4[4] = {192, 0, 2, 7};
  EXPECT_EQ(0, memcmp(records[1]->Data.A.IpAddress, v4, 4));

  EXPECT_EQ(records[2]->wType, DNS_TYPE_AAAA);
  EXPECT_EQ(records[2]->wDataLength, 16);
  EXPECT_EQ(records[2]->Data.AAAA.Ip6Address[0], 0x20);
  EXPECT_EQ(records[2]->Data.AAAA.Ip6Address[15], 9);

  EXPECT_EQ(records[3]->wType, DNS_TYPE_SRV);
  EXPECT_EQ(records[3]->Data.SRV.wPriority, 10);
  EXPECT_EQ(records[3]->Data.SRV.wWeight, 60);
  EXPECT_EQ(records[3]->Data.SRV.wPort, 5060);
  EXPECT_EQ(Narrow(records[3]->Data.SRV.pNameTarget), "sip.example.test");

  EXPECT_EQ(records[4]->wType, DNS_TYPE_TLSA);
  // Three one-byte fields and three bytes of association data make 6.
  EXPECT_EQ(records[4]->wDataLength, 6);
  EXPECT_EQ(records[4]->Data.TLSA.bCertUsage, 3);
  EXPECT_EQ(records[4]->Data.TLSA.bSelector, 1);
  EXPECT_EQ(records[4]->Data.TLSA.bMatchingType, 2);
  ASSERT_EQ(records[4]->Data.TLSA.bCertificateAssociationDataLength, 3);
  EXPECT_EQ(records[4]->Data.TLSA.bCertificateAssociationData[2], 0xFF);

  // A type the client has no view of keeps its type and length.
  EXPECT_EQ(records[5]->wType, 16);
  EXPECT_EQ(records[5]->wDataLength, 4);
}

TEST_F(DnsClientTest, TlsaWithoutAssociationDataHasNone) {
  server.Answer("_443._tcp.h", DNS_TYPE_TLSA, {R::Tlsa("_443._tcp.h", 3, 0, 0, "")});
  Answer answer;
  Query("_443._tcp.h", DNS_TYPE_TLSA, answer);
  ASSERT_EQ(answer.status, 0);
  // The three fixed bytes are the whole record, so the length stops at 3 and the data pointer is
  // null.
  EXPECT_EQ(answer.list->wDataLength, 3);
  EXPECT_EQ(answer.list->Data.TLSA.bCertificateAssociationDataLength, 0);
  EXPECT_EQ(answer.list->Data.TLSA.bCertificateAssociationData, nullptr);
}

TEST_F(DnsClientTest, FailuresHaveTheirStatus) {
  // Makes the name known, so that asking it for AAAA gives an empty answer and not a name error.
  server.Answer("known.test", DNS_TYPE_A, {R::A("known.test", "192.0.2.1")});
  server.Fail("broken.test", DNS_TYPE_A, 2);
  server.Fail("odd.test", DNS_TYPE_A, 4);
  // One byte short of the four that an IPv4 address takes.
  server.Answer("short.test", DNS_TYPE_A, {R::Raw("short.test", DNS_TYPE_A, "\x01\x02\x03")});
  // The label announces 5 bytes but 2 follow. The literal is split because "\x05ab" would be read
  // as one long hex escape.
  server.Answer("badname.test", DNS_TYPE_CNAME,
                {R::Raw("badname.test", DNS_TYPE_CNAME,
                        "\x05"
                        "ab")});
  // The responder checks refusals before its table, so known.test is refused for ANY although the
  // name is known.
  server.Refuse(DNS_TYPE_ALL);
  const struct {
    std::string name;
    WORD type;
    DNS_STATUS status;
  } cases[] = {
      {"missing.test", DNS_TYPE_A, DNS_ERROR_RCODE_NAME_ERROR},
      {"known.test", DNS_TYPE_AAAA, DNS_INFO_NO_RECORDS},
      {"known.test", DNS_TYPE_ALL, DNS_ERROR_RCODE_REFUSED},
      {"broken.test", DNS_TYPE_A, DNS_ERROR_RCODE_SERVER_FAILURE},
      {"odd.test", DNS_TYPE_A, DNS_ERROR_RCODE_NOT_IMPLEMENTED},
      {"short.test", DNS_TYPE_A, DNS_ERROR_BAD_PACKET},
      {"badname.test", DNS_TYPE_CNAME, DNS_ERROR_BAD_PACKET},
      {"", DNS_TYPE_A, DNS_ERROR_INVALID_NAME},
      {std::string(64, 'x') + ".test", DNS_TYPE_A, DNS_ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    // Declared inside the loop so that each case starts from a null list, which the failed query
    // has to leave null.
    Answer answer;
    Query(c.name, c.type, answer);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.list, nullptr);
  }
}

TEST_F(DnsClientTest, SilentServerTimesOut) {
  // The client waits with the one-second timeout that SetUp took from the default of
  // UseForLookups.
  server.SetSilent(true);
  Answer answer;
  Query("any.test", DNS_TYPE_A, answer);
  EXPECT_EQ(answer.status, DNS_ERROR_TIMEOUT);
  EXPECT_EQ(answer.list, nullptr);
}

TEST_F(DnsClientTest, RejectsMissingOutParameter) {
  // The fifth argument, where the result list would go, is null. The empty log then shows that no
  // query had been recorded when the call returned.
  EXPECT_EQ(DnsQuery_W(u"a.test", DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, nullptr, nullptr),
            DNS_ERROR_INVALID_DATA);
  EXPECT_TRUE(server.Queries().empty());
}

// Each query has its own resolver state, so parallel lookups do not mix answers.
TEST_F(DnsClientTest, ParallelQueriesGetTheirOwnAnswers) {
  for (int i = 0; i < 4; ++i) {
    std::string name = "n" + std::to_string(i) + ".test";
    std::string address = "192.0.2." + std::to_string(i + 1);
    server.Answer(name, DNS_TYPE_A, {R::A(name, address.c_str())});
  }
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the counters need no lock.
  std::vector<int> wrong(4, 0);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it; `wrong` is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        Answer answer;
        answer.status = DnsQuery_W(Wide("n" + std::to_string(i) + ".test").c_str(), DNS_TYPE_A,
                                   DNS_QUERY_STANDARD, nullptr, &answer.list, nullptr);
        // The status comes first: after a failure `list` may be null and must not be followed.
        if (answer.status != 0 || answer.list->Data.A.IpAddress[3] != i + 1) ++wrong[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
