// Decides where one HTTP reply ends, for a client that closes after every reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::load {

// Owns the header bytes of one reply while they arrive; counts body bytes without
// keeping them. One per connection slot, used by the load generator's one thread.
//
// The end of a reply: Content-Length body bytes when that header is present; the
// empty line for 1xx, 204 and 304 without it (the service's bare POST reply);
// otherwise the server's close.
class CReplyFramer {
 public:
  enum class State { kMore, kComplete, kMalformed };

  // A header block this long without its empty line is not a reply we can frame.
  static constexpr size_t kMaxHeaderBlock = 65536;

  void Reset();
  // Takes the next bytes of the connection; once complete or malformed, stays so.
  State Feed(const char* data, size_t size);
  // The server closed the connection.
  State OnEof();

  State state() const { return state_; }
  int status() const { return status_; }
  // Bytes after the reply's end (a server that answers more than asked).
  uint64_t excess() const { return excess_; }

 private:
  State ParseHeaderBlock(size_t blockEnd);

  State state_ = State::kMore;
  std::string head_;
  bool headDone_ = false;
  bool untilClose_ = false;
  int status_ = 0;
  int64_t bodyLeft_ = 0;
  uint64_t excess_ = 0;
};

}  // namespace qor::load
