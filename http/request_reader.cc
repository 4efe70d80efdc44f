#include "http/request_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "http/http_parse.h"

namespace {

// A chunk's size line, extensions included, must end within this many bytes.
constexpr uint32_t kMaxChunkSizeLine = 4096;
// Chunk framing (size lines, extensions, line ends and trailers) may take this much
// of a request, and kChunkFramingPerChunk more for each chunk of data: room for any
// encoder's chunks and trailers, while size lines padded to make the service read
// kilobytes for each body byte are refused after a few.
constexpr uint64_t kChunkFramingAllowance = 64 * 1024;
constexpr uint64_t kChunkFramingPerChunk = 16;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view TrimBlanks(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// One or more digits and nothing else; -1 otherwise. Saturates far above any body
// limit, so that a huge value reads as too large rather than as malformed.
int64_t ParseLength(std::u16string_view text) {
  if (text.empty()) return -1;
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    if (value < (int64_t{1} << 40)) value = value * 10 + (c - u'0');
  }
  return value;
}

// The most that parsing a header block can take, as HeapBytes counts it, from the
// block alone: a text has at most one UTF-16 unit per byte of its own part of the
// block, and takes (units + 1) * 2 bytes only beyond its inline room of 7 units, so
// at most 2.25 per byte; each field and each query parameter takes a node, and a
// parameter needs three bytes of the request line but the last.
uint64_t ParsedBound(uint32_t blockBytes, uint32_t fields, uint32_t requestLine) {
  uint64_t nodes = uint64_t{fields} + (uint64_t{requestLine} + 1) / 3;
  return nodes * sizeof(HttpField) + uint64_t{blockBytes} * 2 + (blockBytes + 3) / 4;
}

}  // namespace

uint64_t HeapBytes(const HttpMessage& message) {
  auto text = [](const std::u16string& s) {
    return s.capacity() > std::u16string().capacity() ? (s.capacity() + 1) * sizeof(char16_t) : 0;
  };
  uint64_t bytes = text(message.method) + text(message.path) + text(message.version);
  for (const auto* fields : {&message.headers, &message.params}) {
    for (const HttpField& field : *fields)
      bytes += sizeof(HttpField) + text(field.name) + text(field.value);
  }
  return bytes;
}

const char* CHttpRequestReader::Body() const {
  return BodyLength() ? reinterpret_cast<const char*>(buffer.GetBuffer()) : nullptr;
}

void CHttpRequestReader::Release() {
  // Moved out, not assigned over: an assigned string keeps its block.
  HttpMessage released = std::move(request);
  request = HttpMessage();
  requestBytes = 0;
  buffer.Empty();
  bodySink = nullptr;
}

CHttpRequestReader::Status CHttpRequestReader::Refuse(int status, const char16_t* text) {
  stage = Stage::Refused;
  refusalStatus = status;
  refusalText = text;
  buffer.Empty();
  // The answer's status line repeats the version only when it is one of ours.
  if (ClassifyVersion(request.version) != HttpVersion::Http1) request.version = u"HTTP/1.1";
  return Status::Refused;
}

uint32_t CHttpRequestReader::ReserveTarget(size_t size) const {
  // Header bytes and body bytes are bounded by their limits, so the block never
  // grows past them; within them it doubles, which keeps reading linear while a
  // declared length alone reserves nothing.
  uint64_t room, cap;
  if (stage != Stage::Headers && bodySink) return 0;
  if (stage == Stage::Headers) {
    room = kMaxHeaderBlock - std::min(buffer.GetLength(), kMaxHeaderBlock);
    cap = kMaxHeaderBlock;
  } else if (stage == Stage::Body) {
    room = remaining;
    cap = uint64_t{buffer.GetLength()} + remaining;
  } else if (stage >= Stage::ChunkSize && stage <= Stage::ChunkDataEndLf) {
    room = maxBody - buffer.GetLength();
    cap = maxBody;
  } else {
    return 0;
  }
  uint64_t taken = std::min<uint64_t>(size, room);
  uint64_t need = uint64_t{buffer.GetLength()} + taken + 2;
  if (taken == 0 || need <= buffer.GetCapacity()) return 0;
  return static_cast<uint32_t>(
      std::max(need, std::min(uint64_t{buffer.GetCapacity()} * 2, cap + 2)));
}

CHttpRequestReader::Status CHttpRequestReader::Take(const char* data, size_t size, size_t& used,
                                                    CReaderRoom* room) {
  used = 0;
  uint32_t target = ReserveTarget(size);
  uint64_t growth = target ? qor::CBuffer::CapacityFor(target) - buffer.GetCapacity() : 0;
  HeaderScan scan;
  if (stage == Stage::Headers) {
    scan = ScanHeaderBlock(data, size);
    if (scan.end == HeaderScan::End::Block) {
      const HeaderState& block = scan.state;
      growth += ParsedBound(block.lineStart - block.blockStart, block.fields, block.requestLine);
    }
  }
  if (growth && room && !room->MayHold(growth)) return Status::NoRoom;
  if (target) buffer.Reserve(target);
  switch (stage) {
    case Stage::Headers:
      return TakeHeaderBlock(scan, data, used);
    case Stage::Body: {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, size));
      if (n > 0) TakeBody(data, n);
      used = n;
      remaining -= n;
      if (remaining > 0) return Status::NeedMore;
      stage = Stage::Complete;
      return Status::Complete;
    }
    case Stage::Complete:
      return Status::Complete;
    case Stage::Refused:
      return Status::Refused;
    default:
      return TakeChunked(data, size, used);
  }
}

CHttpRequestReader::HeaderScan CHttpRequestReader::ScanHeaderBlock(const char* data,
                                                                   size_t size) const {
  HeaderScan scan;
  HeaderState& at = scan.state;
  at = header;
  const uint32_t held = buffer.GetLength();
  // The block's bytes: those held, then those handed in.
  auto byteAt = [&](uint32_t offset) {
    return offset < held ? static_cast<char>(buffer.GetBuffer()[offset]) : data[offset - held];
  };
  while (scan.taken < size) {
    const char* start = data + scan.taken;
    const void* feed = memchr(start, '\n', size - scan.taken);
    size_t n =
        feed ? static_cast<size_t>(static_cast<const char*>(feed) - start) + 1 : size - scan.taken;
    if (held + scan.taken + n > kMaxHeaderBlock) {
      scan.taken = kMaxHeaderBlock - held;
      scan.end = HeaderScan::End::TooLarge;
      return scan;
    }
    scan.taken += n;
    if (feed == nullptr) break;
    uint32_t end = held + static_cast<uint32_t>(scan.taken);
    uint32_t lineLength = end - 1 - at.lineStart;
    if (lineLength > 0 && byteAt(end - 2) == '\r') --lineLength;
    if (lineLength > 0) {
      if (at.lineStart == at.blockStart) {
        at.requestLine = lineLength;
      } else if (++at.fields > kMaxHeaderFields) {
        scan.end = HeaderScan::End::TooManyFields;
        return scan;
      }
      at.lineStart = end;
    } else if (at.lineStart == at.blockStart) {
      // Empty lines before the request line are skipped.
      at.blockStart = at.lineStart = end;
    } else {
      scan.end = HeaderScan::End::Block;
      return scan;
    }
  }
  return scan;
}

CHttpRequestReader::Status CHttpRequestReader::TakeHeaderBlock(const HeaderScan& scan,
                                                               const char* data, size_t& used) {
  used = scan.taken;
  switch (scan.end) {
    case HeaderScan::End::TooLarge:
      // Closed unanswered: there is no request yet to answer.
      return Refuse(0, nullptr);
    case HeaderScan::End::TooManyFields:
      // Refused before the parse, which would cost most.
      return Refuse(431, u"Request Header Fields Too Large");
    case HeaderScan::End::None:
    case HeaderScan::End::Block:
      break;
  }
  buffer.Append(data, static_cast<uint32_t>(scan.taken));
  header = scan.state;
  return scan.end == HeaderScan::End::Block ? EndHeaderBlock() : Status::NeedMore;
}

CHttpRequestReader::Status CHttpRequestReader::EndHeaderBlock() {
  std::string_view block(reinterpret_cast<const char*>(buffer.GetBuffer()) + header.blockStart,
                         header.lineStart - header.blockStart);
  bool clean = ParseHeaderBlock(block, request);
  buffer.Empty();
  requestBytes = HeapBytes(request);
  switch (ClassifyVersion(request.version)) {
    case HttpVersion::Malformed:
      return Refuse(400, u"Bad Request");
    case HttpVersion::Unsupported:
      return Refuse(505, u"HTTP Version Not Supported");
    case HttpVersion::Http1:
      break;
  }
  if (!clean) return Refuse(400, u"Bad Request");

  // Transfer-Encoding overrides Content-Length; of the codings only chunked is read.
  bool encoded = false, expect = false;
  int chunked = 0, others = 0;
  int64_t length = -1;
  for (const HttpField& field : request.headers) {
    if (EqualsAsciiNoCase(field.name, u"Transfer-Encoding")) {
      encoded = true;
      std::u16string_view list = field.value;
      while (!list.empty()) {
        size_t comma = list.find(u',');
        std::u16string_view coding = TrimBlanks(list.substr(0, comma));
        list.remove_prefix(comma == std::u16string_view::npos ? list.size() : comma + 1);
        if (coding.empty()) continue;
        if (EqualsAsciiNoCase(coding, u"chunked"))
          ++chunked;
        else
          ++others;
      }
    } else if (EqualsAsciiNoCase(field.name, u"Content-Length")) {
      int64_t value = ParseLength(TrimBlanks(field.value));
      if (value < 0 || (length >= 0 && value != length)) length = -2;
      if (length != -2) length = value;
    } else if (EqualsAsciiNoCase(field.name, u"Expect")) {
      expect = EqualsAsciiNoCase(field.value, u"100-continue");
    }
  }
  if (encoded) {
    if (others > 0) return Refuse(501, u"Not Implemented");
    // No coding at all, or chunked twice: the body's end cannot be known.
    if (chunked != 1) return Refuse(400, u"Bad Request");
    stage = Stage::ChunkSize;
    lineBytes = 0;
    sizeDigits = false;
    remaining = 0;
    framingLeft = kChunkFramingAllowance;
    expectContinue = expect;
    return Status::HeadersDone;
  }
  if (length == -2) return Refuse(400, u"Bad Request");
  if (length > int64_t{maxBody}) return Refuse(413, u"Content too large");
  stage = Stage::Body;
  remaining = length < 0 ? 0 : static_cast<uint64_t>(length);
  expectContinue = expect && remaining > 0;
  return Status::HeadersDone;
}

void CHttpRequestReader::TakeBody(const char* data, size_t size) {
  if (bodySink) {
    bodySink->Take(data, size);
    sentToSink += size;
  } else {
    buffer.Append(data, static_cast<uint32_t>(size));
  }
}

CHttpRequestReader::Status CHttpRequestReader::TakeChunked(const char* data, size_t size,
                                                           size_t& used) {
  while (used < size) {
    if (stage == Stage::ChunkData) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, size - used));
      TakeBody(data + used, n);
      used += n;
      remaining -= n;
      if (remaining == 0) stage = Stage::ChunkDataEnd;
      continue;
    }
    char c = data[used++];
    if (framingLeft == 0) return Refuse(400, u"Bad Request");
    --framingLeft;
    switch (stage) {
      case Stage::ChunkSize: {
        int digit = HexValue(c);
        if (++lineBytes > kMaxChunkSizeLine) return Refuse(400, u"Bad Request");
        if (digit >= 0) {
          remaining = remaining * 16 + static_cast<uint64_t>(digit);
          sizeDigits = true;
          if (remaining > maxBody - BodyTaken()) return Refuse(413, u"Content too large");
          break;
        }
        if (!sizeDigits) return Refuse(400, u"Bad Request");
        if (c == ';' || c == ' ' || c == '\t') {
          stage = Stage::ChunkExtension;
        } else if (c == '\r') {
          stage = Stage::ChunkSizeEnd;
        } else if (c == '\n') {
          stage = Stage::ChunkSizeEnd;
          --used;  // the line ends here, as if after a CR
        } else {
          return Refuse(400, u"Bad Request");
        }
        break;
      }
      case Stage::ChunkExtension:
        if (++lineBytes > kMaxChunkSizeLine) return Refuse(400, u"Bad Request");
        if (c == '\r') {
          stage = Stage::ChunkSizeEnd;
        } else if (c == '\n') {
          stage = Stage::ChunkSizeEnd;
          --used;
        }
        break;
      case Stage::ChunkSizeEnd:
        if (c != '\n') return Refuse(400, u"Bad Request");
        lineBytes = 0;
        sizeDigits = false;
        if (remaining) framingLeft += kChunkFramingPerChunk;
        stage = remaining ? Stage::ChunkData : Stage::TrailerStart;
        break;
      case Stage::ChunkDataEnd:
      case Stage::ChunkDataEndLf:
        if (c == '\r' && stage == Stage::ChunkDataEnd) {
          stage = Stage::ChunkDataEndLf;
        } else if (c == '\n') {
          stage = Stage::ChunkSize;
        } else {
          return Refuse(400, u"Bad Request");
        }
        break;
      default:  // the trailer section, whose fields are ignored
        if (++lineBytes > kMaxHeaderBlock) return Refuse(400, u"Bad Request");
        if (stage == Stage::TrailerLf || stage == Stage::TrailerEndLf) {
          if (c != '\n') return Refuse(400, u"Bad Request");
          if (stage == Stage::TrailerEndLf) {
            stage = Stage::Complete;
            return Status::Complete;
          }
          stage = Stage::TrailerStart;
        } else if (c == '\n') {
          if (stage == Stage::TrailerStart) {
            stage = Stage::Complete;
            return Status::Complete;
          }
          stage = Stage::TrailerStart;
        } else if (c == '\r') {
          stage = stage == Stage::TrailerStart ? Stage::TrailerEndLf : Stage::TrailerLf;
        } else {
          stage = Stage::Trailer;
        }
        break;
    }
  }
  return Status::NeedMore;
}
