/*
 * Finds where an HTTP reply ends as its bytes arrive in pieces of any size. Feed stores bytes
 * until the empty line after the headers, lets ParseHeaderBlock decide how the body is delimited,
 * and then merely counts body bytes. OnEof settles a reply still open at the close. Once complete
 * or malformed, the state stays until Reset.
 */
#include "bench/load/reply_framer.h"

#include <strings.h>

#include <cstring>

namespace qor::load {

namespace {

bool ParseDecimal(const char* p, const char* end, int64_t* out) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
  // Fifteen digits stay well inside int64_t, so the sum below cannot overflow; an empty value is
  // refused.
  if (p == end || end - p > 15) return false;
  int64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}

}  // namespace

void CReplyFramer::Reset() {
  state_ = State::kMore;
  head_.clear();
  headDone_ = false;
  untilClose_ = false;
  status_ = 0;
  bodyLeft_ = 0;
  excess_ = 0;
}

CReplyFramer::State CReplyFramer::Feed(const char* data, size_t size) {
  if (state_ != State::kMore) {
    excess_ += size;
    return state_;
  }
  if (!headDone_) {
    // Search only where the terminator can newly appear.
    size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
    head_.append(data, size);
    size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (head_.size() > kMaxHeaderBlock) state_ = State::kMalformed;
      return state_;
    }
    size_t bodyBytes = head_.size() - (end + 4);
    state_ = ParseHeaderBlock(end);
    if (state_ == State::kMalformed) return state_;
    headDone_ = true;
    head_.clear();
    size = bodyBytes;
  }
  if (untilClose_) return state_;
  // A length of 0 completes here at once, even when no bytes followed the headers.
  if (static_cast<int64_t>(size) >= bodyLeft_) {
    excess_ += size - bodyLeft_;
    bodyLeft_ = 0;
    state_ = State::kComplete;
  } else {
    bodyLeft_ -= size;
  }
  return state_;
}

CReplyFramer::State CReplyFramer::OnEof() {
  if (state_ == State::kMore) state_ = untilClose_ ? State::kComplete : State::kMalformed;
  return state_;
}

CReplyFramer::State CReplyFramer::ParseHeaderBlock(size_t blockEnd) {
  const char* p = head_.data();
  const char* end = p + blockEnd;
  // blockEnd + 2 takes in the line end of the last line, so this search and the one in the loop
  // always find one.
  const char* eol = static_cast<const char*>(memmem(p, blockEnd + 2, "\r\n", 2));
  // Status line: "HTTP/x.y NNN text".
  if (eol - p < 12 || strncmp(p, "HTTP/", 5) != 0) return State::kMalformed;
  const char* sp = static_cast<const char*>(memchr(p, ' ', eol - p));
  if (!sp || eol - sp < 4) return State::kMalformed;
  int status = 0;
  for (int i = 1; i <= 3; ++i) {
    if (sp[i] < '0' || sp[i] > '9') return State::kMalformed;
    status = status * 10 + (sp[i] - '0');
  }
  if (eol - sp > 4 && sp[4] != ' ') return State::kMalformed;
  status_ = status;

  bool haveLength = false;
  int64_t length = 0;
  for (p = eol + 2; p < end; p = eol + 2) {
    eol = static_cast<const char*>(memmem(p, end + 2 - p, "\r\n", 2));
    const char* colon = static_cast<const char*>(memchr(p, ':', eol - p));
    if (!colon) return State::kMalformed;
    if (colon - p == 14 && strncasecmp(p, "Content-Length", 14) == 0) {
      int64_t v;
      if (!ParseDecimal(colon + 1, eol, &v)) return State::kMalformed;
      // Repeating the same length is accepted; a conflict leaves the end of the body undecidable.
      if (haveLength && v != length) return State::kMalformed;
      haveLength = true;
      length = v;
    }
  }
  if (haveLength) {
    // A stated length wins over the status, so a 204 that announces 35 bytes waits for them.
    bodyLeft_ = length;
  } else if (status < 200 || status == 204 || status == 304) {
    bodyLeft_ = 0;
  } else {
    untilClose_ = true;
  }
  return State::kMore;
}

}  // namespace qor::load
