// The limits of a connection's life and of the client data the service holds.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

// A declared body above this gets 413 as soon as its header block is complete; the
// body is not read. It bounds what one request can make the service buffer.
constexpr int32_t kMaxBodyLength = 16 * 1024 * 1024;

// Header blocks may take this much beyond the memory budget, so that a request that
// arrives while replies have spent it can still be read and told 503. Each block is
// small (kMaxHeaderBlock) and bounded in time, so this is a reserve, not a hole.
constexpr uint64_t kHeaderBlockReserve = 16 * 1024 * 1024;

// Input after the request (a client may pipeline, or add a CRLF) is read and dropped
// while the reply leaves, up to this much; past it the socket is left unread until
// the reply has left. So a client that floods its connection costs no more than this.
constexpr uint64_t kMaxInputAfterRequest = 1024 * 1024;

// A reply body above this leaves from a temporary file in the listener's spool folder
// rather than from memory, so that a slow reader holds no more than about this much
// memory whatever the size of its reply.
constexpr int32_t kSpoolThreshold = 1024 * 1024;

// A slice of a request's work gives the network thread back after this much of it,
// so that work that grows with the data (a long list, say) holds nobody up for long.
constexpr uint64_t kSliceUs = 1000;

// Work that found the database busy (another process holds its lock) tries again
// this often, while the thread serves others.
constexpr uint32_t kRetryMs = 5;

// Once the reply has left, what the client still sends is read and dropped up to
// this much while the service waits for its close; past it the connection closes. A
// client that keeps sending after its answer costs no more than this.
constexpr uint64_t kMaxLingerInput = 64 * 1024;

// A reply whose socket has taken nothing for this long, and takes nothing when it is
// offered again, has a reader that stopped, as has one that leaves slower than a body
// must come (after its grace): it may give way when another address needs the room it
// holds. Any other reply that has begun is finished.
constexpr uint32_t kReaderStoppedMs = 1000;

// The socket is read in pieces of this size: a large body costs a call per piece.
constexpr int kReceiveChunk = 16 * 1024;
// Read per notification at most, in every phase: the socket stays readable, so the
// next notification brings the rest, and other connections get their turns
// meanwhile. A body is parsed as it is read, at a few ns a byte.
constexpr int kReceivedPerNotification = 256 * 1024;

// Descriptors that connections leave free when the process has a limit: the database
// opens its journal for every write, and an accepted request that cannot store its
// note helps no one.
constexpr unsigned kReservedDescriptors = 16;

// The time limits are checked by a sweep of the registry this often, so each limit
// may be passed by up to this much, plus the message the thread is busy with. A
// timer wakes the idle thread for it; under load the message loop sweeps when it is
// due, because Windows makes a timer message only when no other message waits.
constexpr uint32_t kSweepIntervalMs = 1000;

// Connections held at once where the system sets no limit on sockets (Windows). The
// budget does not see what each one costs the system, and one thread's notification
// window serves at most 48095 sockets, past which newcomers are refused. Clients
// hold one short request each; even with those that linger after their reply (which
// give way first), the rates the service reaches keep far fewer open at once.
constexpr unsigned kDefaultConnectionLimit = 16384;

// Fixed for the service. The listener takes them as one value so that tests can
// shorten them instead of waiting a minute.
struct HttpLimits {
  // The header block must be complete this long after the accept: a client cannot
  // hold a connection by trickling its request.
  uint32_t headerTimeMs = 60000;
  // While a body arrives, at most this long between two reads.
  uint32_t bodyIdleMs = 60000;
  // And after its first bodyGraceMs, it must have come at bodyBytesPerSecond on
  // average since then: a body trickled to keep its memory cannot keep it for ever.
  uint32_t bodyGraceMs = 60000;
  uint32_t bodyBytesPerSecond = 16 * 1024;
  // While a request's work waits for the thread (or for a retry), at most this long
  // between two of its slices; then it gets 503.
  uint32_t waitMs = 60000;
  // While a reply leaves, at most this long without any byte taken: a client that
  // never reads cannot hold its reply's memory.
  uint32_t sendIdleMs = 60000;
  // Once the reply has left and the sending side is shut down, the client's close is
  // awaited this long while its input is discarded.
  uint32_t lingerMs = 5000;
  // Input being received plus replies not yet sent, over all connections, shared out
  // by client address (CAsyncHttpListener::MayServe). Past it a request gets 503, and
  // so does one whose input would grow the total.
  uint64_t memoryBudget = uint64_t{256} * 1024 * 1024;
  // Large replies in temporary files, over all connections, shared out as memory is;
  // never more than half the free space of their file system. Past it a large reply
  // gets 503.
  uint64_t spoolBudget = uint64_t{1} << 30;
  // Connections taken from the system's queue per accept notification at most. The
  // queue is emptied, not taken one per turn of the loop: a turn may carry a slow
  // request, and a client must not wait behind a burst of another's connections, nor
  // find the queue full. The bound lets a flood still leave room for requests.
  unsigned acceptsPerNotification = 64;
  // Connections held at once; 0 means what the socket limit allows, less
  // kReservedDescriptors and the reply files below, or kDefaultConnectionLimit where
  // the system sets none. Past it, a waiting connection makes room for a new one.
  unsigned maxConnections = 0;
  // Reply files open at once; 0 means an eighth of what the socket limit leaves after
  // kReservedDescriptors, or one per connection where the system sets no limit. They
  // take descriptors too, so connections never take those the database needs. Past
  // it, a reply that needs a file gets 503.
  unsigned maxReplyFiles = 0;
};
