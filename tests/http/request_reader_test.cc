// The request reader on its own: framing, refusals and limits, each input read whole,
// byte by byte and split at every point, which must all come out the same.
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fuzz/http/reader_driver.h"
#include "http/http_parse.h"

namespace {

using Status = CHttpRequestReader::Status;

// Reads `input` whole, then checks that byte by byte and every split in two give the
// same outcome and keep the reader's contract.
ReaderOutcome ReadEveryWay(const std::string& input, uint32_t maxBody = kMaxBodyLength) {
  std::string problem;
  ReaderOutcome whole = ReadInPieces(
      input, [] { return size_t{0}; }, maxBody, problem);
  ReaderOutcome bytes = ReadInPieces(
      input, [] { return size_t{1}; }, maxBody, problem);
  EXPECT_TRUE(bytes == whole) << "byte by byte: " << bytes.Describe();
  for (size_t split = 1; split < input.size(); ++split) {
    bool first = true;
    ReaderOutcome two = ReadInPieces(
        input,
        [&] {
          size_t piece = first ? split : 0;
          first = false;
          return piece;
        },
        maxBody, problem);
    EXPECT_TRUE(two == whole) << "split at " << split << ": " << two.Describe();
  }
  EXPECT_EQ(problem, "");
  return whole;
}

// Reads `input` whole, byte by byte and in pieces of a few sizes, which must all come
// out the same: for inputs too long to split at every point.
ReaderOutcome ReadInSomePieces(const std::string& input) {
  std::string problem;
  ReaderOutcome whole = ReadInPieces(
      input, [] { return size_t{0}; }, kMaxBodyLength, problem);
  for (size_t size : {size_t{1}, size_t{7}, size_t{1024}, size_t{4099}}) {
    ReaderOutcome pieces = ReadInPieces(
        input, [size] { return size; }, kMaxBodyLength, problem);
    EXPECT_TRUE(pieces == whole) << "in pieces of " << size << ": " << pieces.Describe();
  }
  EXPECT_EQ(problem, "");
  return whole;
}

const std::string kChunked = "POST /n HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(RequestReaderTest, FramesTheBodyAsHttp11Says) {
  struct Case {
    const char* name;
    std::string input;
    Status status;
    int refusal;
    std::string body;
    size_t rest;  // bytes of the input not taken
  };
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\n\r\n", Status::Complete, 0, "", 0},
      {"declared length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Status::Complete, 0,
       "hello", 0},
      {"the same length twice",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length:\t2 \r\n\r\nab", Status::Complete, 0,
       "ab", 0},
      {"a second request behind", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       Status::Complete, 0, "", 19},
      {"a CRLF behind the body", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\n",
       Status::Complete, 0, "ab", 2},
      {"a body without a length is none", "POST / HTTP/1.1\r\n\r\nbody", Status::Complete, 0, "",
       4},
      {"empty lines first, bare line feeds", "\r\n\n\r\nPOST / HTTP/1.0\nContent-Length: 1\n\nx",
       Status::Complete, 0, "x", 0},
      {"chunked", kChunked + "5\r\nhello\r\n1;ext=\"a b\"\r\n!\r\n0\r\n\r\n", Status::Complete, 0,
       "hello!", 0},
      {"chunked, bare feeds, trailers", kChunked + "A \n0123456789\n0\nT: 1\r\nU: 2\n\nrest",
       Status::Complete, 0, "0123456789", 4},
      {"chunked wins over a length",
       "POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       Status::Complete, 0, "x", 0},
      {"lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nab",
       Status::Refused, 400, "", 2},
      {"a length with a sign", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab", Status::Refused,
       400, "", 2},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Status::Refused, 400,
       "", 0},
      {"a length list", "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", Status::Refused, 400,
       "", 2},
      {"a length and more", "POST / HTTP/1.1\r\nContent-Length: 2 x\r\n\r\nab", Status::Refused,
       400, "", 2},
      {"a hexadecimal length", "POST / HTTP/1.1\r\nContent-Length: 0x2\r\n\r\nab", Status::Refused,
       400, "", 2},
      {"an empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", Status::Refused, 400, "",
       0},
      {"another coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Status::Refused, 501, "", 0},
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Status::Refused, 400, "", 0},
      {"no coding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", Status::Refused, 400, "", 0},
      {"a chunk size that is no number", kChunked + "x\r\n", Status::Refused, 400, "", 2},
      {"a chunk size after a blank", kChunked + " 1\r\nx\r\n0\r\n\r\n", Status::Refused, 400, "",
       11},
      {"a chunk longer than its size", kChunked + "1\r\nxy\r\n0\r\n\r\n", Status::Refused, 400, "",
       7},
      {"a bare CR after a chunk", kChunked + "1\r\nx\rz", Status::Refused, 400, "", 0},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nContent-Length: 1\r\n\r\nx", Status::Refused, 505, "", 1},
      {"no version", "GET /\r\n\r\n", Status::Refused, 400, "", 0},
      {"a long version", "GET / HTTP/1.10\r\n\r\n", Status::Refused, 400, "", 0},
      {"a CR inside a line", "GET / HTTP/1.1\r\nA: b\rSet-Cookie: c\r\n\r\n", Status::Refused, 400,
       "", 0},
      {"a zero byte", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), Status::Refused, 400, "", 0},
      {"the header block not yet ended", "GET / HTTP/1.1\r\nHost: h\r\n", Status::NeedMore, 0, "",
       0},
      {"a body not yet whole", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", Status::NeedMore,
       0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderOutcome outcome = ReadEveryWay(c.input);
    EXPECT_EQ(outcome.status, c.status) << outcome.Describe();
    EXPECT_EQ(outcome.refusal, c.refusal);
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_EQ(c.input.size() - outcome.used, c.rest);
  }
}

// Refusals answer with a status line that repeats only a version of ours.
TEST(RequestReaderTest, RefusalsEchoOnlyAnHttp1Version) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"POST / HTTP/1.0\r\nContent-Length: x\r\n\r\n", u"HTTP/1.0"},
      {"GET / HTTP/2.0\r\n\r\n", u"HTTP/1.1"},
      {"GET / HTTP/1.1\nSet-Cookie: id=1\r\n\r\n", u"HTTP/1.1"},  // a header, the version fine
      {"GET / X\r\n\r\n", u"HTTP/1.1"},
      {"GET /\r\n\r\n", u"HTTP/1.1"},
  };
  for (const auto& [input, version] : cases) {
    std::string problem;
    ReaderOutcome outcome = ReadInPieces(
        input, [] { return size_t{0}; }, kMaxBodyLength, problem);
    if (outcome.status == Status::Refused) {
      EXPECT_EQ(outcome.request.version, version) << input;
    } else {
      EXPECT_EQ(outcome.status, Status::Complete) << input;  // the bare feed ends a line
      EXPECT_EQ(outcome.request.version, version) << input;
      ASSERT_EQ(outcome.request.headers.size(), 1u);
      EXPECT_EQ(outcome.request.headers[0].name, u"Set-Cookie");
    }
  }
}

// A body over the limit gets 413: a declared length before a byte of it is taken,
// a chunked one as soon as a chunk would pass it.
TEST(RequestReaderTest, BodiesOverTheLimitGet413) {
  const uint32_t limit = 10;
  const std::string atLimit = kChunked + "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n";
  EXPECT_EQ(ReadEveryWay(atLimit, limit).body, "0123456789");
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n0123456789a",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      kChunked + "4\r\n0123\r\n7\r\n",
      kChunked + "fffffffffffffffffffffffffffff\r\n",
  };
  for (const std::string& input : cases) {
    ReaderOutcome outcome = ReadEveryWay(input, limit);
    EXPECT_EQ(outcome.status, Status::Refused) << input;
    EXPECT_EQ(outcome.refusal, 413) << input;
  }
}

// The header block, empty lines before it included, ends within kMaxHeaderBlock
// bytes; past that the connection ends without an answer.
TEST(RequestReaderTest, HeaderBlockLimit) {
  const std::string request = "GET / HTTP/1.1\r\nX: ";
  const std::string end = "\r\n\r\n";
  std::string fits =
      request + std::string(kMaxHeaderBlock - request.size() - end.size(), 'a') + end;
  std::string problem;
  ReaderOutcome outcome = ReadInPieces(
      fits, [] { return size_t{0}; }, kMaxBodyLength, problem);
  EXPECT_EQ(outcome.status, Status::Complete);
  for (const std::string& input : {"\r\n" + fits, std::string(kMaxHeaderBlock + 1, '\n'),
                                   std::string(kMaxHeaderBlock + 1, 'a')}) {
    outcome = ReadInPieces(
        input, [] { return size_t{1000}; }, kMaxBodyLength, problem);
    EXPECT_EQ(outcome.status, Status::Refused);
    EXPECT_EQ(outcome.refusal, 0);
  }
  // Exactly the limit without its end still waits.
  outcome = ReadInPieces(
      std::string(kMaxHeaderBlock, 'a'), [] { return size_t{0}; }, kMaxBodyLength, problem);
  EXPECT_EQ(outcome.status, Status::NeedMore);
  EXPECT_EQ(problem, "");
}

// At most kMaxHeaderFields fields: the line of one more gets 431 as soon as it has
// arrived, before the block is parsed, and nothing behind it is taken.
TEST(RequestReaderTest, HeaderFieldsOverTheLimitGet431) {
  auto request = [](uint32_t fields, const char* end) {
    std::string text = std::string("GET /x?a=1 HTTP/1.1") + end;
    for (uint32_t i = 0; i < fields; ++i) text += std::string("f:") + end;
    return text + end;
  };
  ReaderOutcome fits = ReadEveryWay(request(kMaxHeaderFields, "\r\n"));
  EXPECT_EQ(fits.status, Status::Complete);
  EXPECT_EQ(fits.request.headers.size(), kMaxHeaderFields);
  const std::string cases[] = {
      request(kMaxHeaderFields + 1, "\r\n"),
      "\r\n" + request(kMaxHeaderFields + 1, "\n"),
      request(2500, "\r\n"),
  };
  for (const std::string& input : cases) {
    ReaderOutcome outcome = ReadEveryWay(input);
    EXPECT_EQ(outcome.status, Status::Refused);
    EXPECT_EQ(outcome.refusal, 431);
    EXPECT_EQ(outcome.request.version, u"HTTP/1.1");
    EXPECT_TRUE(outcome.request.params.empty());  // not parsed
    std::string taken = input.substr(0, outcome.used);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 'f'), kMaxHeaderFields + 1);
    EXPECT_EQ(taken.back(), '\n');
  }
}

// The parse of a header block is claimed with the bytes that end the block, before
// it is made, and covers it whatever the block holds (ReadInPieces checks that for
// every input); bytes that leave the block open claim their own room alone.
TEST(RequestReaderTest, TheParseIsClaimedWithTheBlocksEnd) {
  struct CountingRoom : CReaderRoom {
    bool MayHold(uint64_t bytes) override {
      asked += bytes;
      return true;
    }
    uint64_t asked = 0;
  };
  std::string parameters = "GET /x?";
  for (int i = 0; i < 4000; ++i) parameters += "a=&";
  parameters += " HTTP/1.1\r\n";
  std::string fields = "GET / HTTP/1.1\r\n";
  for (uint32_t i = 0; i < kMaxHeaderFields; ++i) fields += "abcdefgh: ijklmnop\r\n";
  const std::string cases[] = {
      parameters,
      fields,
      "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\nName: " + std::string(8000, 'v') + "\r\n",
  };
  for (const std::string& head : cases) {
    ASSERT_LT(head.size() + 2, kMaxHeaderBlock);
    CHttpRequestReader reader;
    size_t used = 0;
    CountingRoom open, end;
    ASSERT_EQ(reader.Take(head.data(), head.size(), used, &open), Status::NeedMore);
    EXPECT_LE(open.asked, 2 * kMaxHeaderBlock);
    uint64_t before = reader.HeldBytes();
    ASSERT_EQ(reader.Take("\r\n", 2, used, &end), Status::HeadersDone);
    EXPECT_GT(HeapBytes(reader.Request()), head.size());
    EXPECT_LE(reader.HeldBytes(), before + end.asked);
    EXPECT_EQ(ReadInSomePieces(head + "\r\n").status, Status::Complete);
  }
}

// Chunk framing has an allowance of its own: size lines padded, with zeros or an
// extension, to make the service read kilobytes for each body byte are refused after
// a few, while an encoder's chunks, however small, and its trailers pass.
TEST(RequestReaderTest, ChunkFramingHasAnAllowance) {
  auto chunks = [](const std::string& sizeLine, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += sizeLine + "\r\nx\r\n";
    return text;
  };
  const std::string padded[] = {std::string(4090, '0') + "1", "1;" + std::string(4090, 'e'),
                                "1" + std::string(4090, ' ')};
  for (const std::string& line : padded) {
    ReaderOutcome outcome = ReadInSomePieces(kChunked + chunks(line, 40) + "0\r\n\r\n");
    EXPECT_EQ(outcome.status, Status::Refused);
    EXPECT_EQ(outcome.refusal, 400);
    EXPECT_LT(outcome.used, kChunked.size() + 70 * 1024);
  }
  const std::string small = kChunked + chunks("0001", 20000) + "0\r\nT: 1\r\n\r\n";
  ReaderOutcome outcome = ReadInSomePieces(small);
  EXPECT_EQ(outcome.status, Status::Complete);
  EXPECT_EQ(outcome.body, std::string(20000, 'x'));
}

// The client waits for "100 Continue" only where a body is still to come.
TEST(RequestReaderTest, ExpectsContinueOnlyBeforeABody) {
  const std::pair<std::string, bool> cases[] = {
      {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nexpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", false},
  };
  for (const auto& [input, expected] : cases) {
    std::string problem;
    ReaderOutcome outcome = ReadInPieces(
        input, [] { return size_t{0}; }, kMaxBodyLength, problem);
    EXPECT_TRUE(outcome.headersDone) << input;
    EXPECT_EQ(outcome.expectContinue, expected) << input;
  }
}

// A declared length alone reserves nothing: the block grows with what has arrived.
TEST(RequestReaderTest, MemoryFollowsWhatHasArrived) {
  CHttpRequestReader reader;
  std::string head =
      "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyLength) + "\r\n\r\n";
  size_t used = 0;
  ASSERT_EQ(reader.Take(head.data(), head.size(), used), Status::HeadersDone);
  EXPECT_EQ(reader.BufferCapacity(), 0u);
  std::string chunk(1024, 'x');
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(reader.Take(chunk.data(), chunk.size(), used), Status::NeedMore);
  EXPECT_LE(reader.BufferCapacity(), 2 * 1024 * 1000u + 512);
  EXPECT_GE(reader.HeldBytes(), reader.BufferCapacity() + 3 * sizeof(char16_t));
  reader.Release();
  EXPECT_EQ(reader.HeldBytes(), 0u);
}

TEST(RequestReaderTest, CorpusAndEdgeInputsKeepTheSameOutcomeWhateverTheSplit) {
  const std::string inputs[] = {
      "",
      "\r\n",
      kChunked + "0\r\n\r",
      kChunked + "0;" + std::string(5000, 'e') + "\r\n\r\n",
      kChunked + "1\r\nx\r\n0\r\n" + std::string(kMaxHeaderBlock + 1, 't'),
  };
  for (const std::string& input : inputs) {
    std::string seeded = std::string("\x01\x02\x00", 3) + input;
    EXPECT_EQ(CheckReaderSplits(reinterpret_cast<const uint8_t*>(seeded.data()), seeded.size()),
              "");
  }
}

}  // namespace
