/*
 * Runs one byte stream through a fresh request reader three times, cut differently each time, and
 * compares what the reader made of it. CheckReaderSplits takes its settings from the first three
 * bytes and calls ReadInPieces for each way of cutting. That loop offers the reader a piece,
 * refuses it memory once, asks again, and checks its accounting after each round. Broken rules go
 * into one `problem` shared by the three runs, and are reported ahead of any difference between
 * outcomes.
 */
#include "fuzz/http/reader_driver.h"

#include <algorithm>
#include <string>

namespace {

using Status = CHttpRequestReader::Status;

bool SameFields(const std::deque<HttpField>& a, const std::deque<HttpField>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HttpField& x, const HttpField& y) {
                      return x.name == y.name && x.value == y.value;
                    });
}

// Grants what it is asked for, but refuses every other ask, and adds up what it
// granted.
class CStingyRoom : public CReaderRoom {
 public:
  // The flag flips before it is tested, so the first ask of a new room is refused and the second
  // granted.
  bool MayHold(uint64_t bytes) override {
    if ((refuse = !refuse)) return false;
    granted += bytes;
    return true;
  }
  uint64_t granted = 0;

 private:
  bool refuse = false;
};

}  // namespace

bool ReaderOutcome::operator==(const ReaderOutcome& other) const {
  return status == other.status && refusal == other.refusal && used == other.used &&
         headersDone == other.headersDone && expectContinue == other.expectContinue &&
         request.method == other.request.method && request.path == other.request.path &&
         request.version == other.request.version &&
         SameFields(request.headers, other.request.headers) &&
         SameFields(request.params, other.request.params) && body == other.body;
}

std::string ReaderOutcome::Describe() const {
  // Indexed by the number of the status, so the names must stay in the order of the Status values.
  static const char* const kNames[] = {"need more", "headers done", "complete", "refused",
                                       "no room"};
  return std::string(kNames[static_cast<int>(status)]) + " " + std::to_string(refusal) + ", used " +
         std::to_string(used) + ", " + std::to_string(request.headers.size()) +
         " headers, body of " + std::to_string(body.size());
}

ReaderOutcome ReadInPieces(const std::string& input, const std::function<size_t()>& nextPiece,
                           uint32_t maxBody, std::string& problem) {
  CHttpRequestReader reader(maxBody);
  ReaderOutcome outcome;
  // Keeps the first problem and lets the reading go on, so later failures do not hide the cause.
  auto fail = [&](const std::string& what) {
    if (problem.empty()) problem = what;
  };
  size_t pos = 0;
  while (pos < input.size()) {
    size_t piece = nextPiece();
    if (piece == 0 || piece > input.size() - pos) piece = input.size() - pos;
    const char* data = input.data() + pos;
    size_t left = piece;
    for (;;) {
      // A new room each round, so a round's first ask is refused and `granted` covers this round
      // alone, to match the sizes noted just below.
      CStingyRoom room;
      uint32_t before = reader.BufferCapacity();
      uint64_t heldBefore = reader.HeldBytes();
      size_t used = 0;
      outcome.status = reader.Take(data, left, used, &room);
      if (outcome.status == Status::NoRoom) {
        // Refused room: nothing taken, nothing grown; asked again, it goes on.
        if (used != 0 || reader.HeldBytes() != heldBefore) fail("took bytes it had no room for");
        outcome.status = reader.Take(data, left, used, &room);
      }
      if (used > left) fail("took more than it was given");
      if (reader.BufferCapacity() > before + room.granted) fail("grew past the room it asked");
      if (reader.HeldBytes() > heldBefore + room.granted) fail("parsed into more than it asked");
      data += used;
      left -= used;
      outcome.used += used;
      // Not the end of the piece: the rest is offered again, and when nothing is left Take is
      // called with 0 bytes, which lets it go on from the headers.
      if (outcome.status == Status::HeadersDone) {
        if (outcome.headersDone) fail("said HeadersDone twice");
        outcome.headersDone = true;
        outcome.expectContinue = reader.ExpectsContinue();
        continue;
      }
      if (outcome.status == Status::NeedMore && left != 0) fail("needs more with bytes left");
      break;
    }
    // Bytes after a finished or refused request are not offered; `used` shows where the reader
    // stopped, and the three runs must agree on it.
    if (outcome.status == Status::Complete || outcome.status == Status::Refused) break;
    pos += piece;
  }
  outcome.request = reader.Request();
  if (outcome.status == Status::Complete) {
    // A null body must come with length 0, as "" has no bytes to copy.
    outcome.body.assign(reader.Body() ? reader.Body() : "", reader.BodyLength());
    if (reader.Body() &&
        (reader.Body()[reader.BodyLength()] || reader.Body()[reader.BodyLength() + 1]))
      fail("body not followed by two zero bytes");
  }
  outcome.refusal = reader.RefusalStatus();
  // Last, because the request and the body are taken from the reader's own memory above.
  reader.Release();
  if (reader.HeldBytes() != 0) fail("holds memory after Release");
  return outcome;
}

std::string CheckReaderSplits(const uint8_t* data, size_t size) {
  if (size < 3) return "";
  // Bytes 0 and 0 give state 1. The first step below makes it 1103527590, whose upper half is
  // 16838; modulo 64 that is 6, so the first piece is 7 bytes.
  uint32_t state = (uint32_t{data[0]} << 8 | data[1]) * 2654435761u + 1;
  // Small limits too, so that the limit's edges are reached by short inputs.
  const uint32_t maxBody = data[2] < 128 ? kMaxBodyLength : data[2];
  std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string problem;
  ReaderOutcome whole = ReadInPieces(
      input, [] { return size_t{0}; }, maxBody, problem);
  ReaderOutcome bytes = ReadInPieces(
      input, [] { return size_t{1}; }, maxBody, problem);
  ReaderOutcome random = ReadInPieces(
      input,
      [&] {
        state = state * 1103515245u + 12345u;
        return size_t{1} + (state >> 16) % 64;
      },
      maxBody, problem);
  if (!problem.empty()) return problem;
  if (!(bytes == whole))
    return "byte by byte: " + bytes.Describe() + "; whole: " + whole.Describe();
  if (!(random == whole)) return "in pieces: " + random.Describe() + "; whole: " + whole.Describe();
  return "";
}
