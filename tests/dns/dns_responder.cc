/*
 * Runs a small DNS server over UDP on a thread of its own. The static builders encode records, and
 * the test files them by lower-case name and type in tables guarded by `lock_`. For each query the
 * thread has Respond look up the answer and encode the reply, which waits in `held_` until SendDue
 * finds it due. The socket is bound before the thread starts and closed after it has ended.
 */
#include "tests/dns/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/dns.h"

namespace {

// Drops one trailing dot as well, so "Host.Test." and "host.test" give the same key. The cast to
// unsigned char is needed because tolower is undefined for other negative values.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// High byte first, as DNS wants it: 5060 is 0x13C4 and gives 0x13, 0xC4. The braces matter, since
// parentheses would mean a count and a fill character.
std::string Wire16(uint16_t value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// Writes each label after its length and ends with a zero byte: "a.test" becomes 1 'a' 4 "test" 0.
// An empty name gives the zero byte alone. Label lengths are not checked, so callers keep them to
// 63 bytes.
std::string WireName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out += '\0';
  return out;
}

}  // namespace

// `address` must be valid dotted text, as the result of inet_pton is not looked at. The explicit
// length of 4 keeps zero bytes, such as the second one of 192.0.2.7.
DnsResponder::Record DnsResponder::A(const std::string& name, const char* address) {
  char bytes[4];
  inet_pton(AF_INET, address, bytes);
  return {name, DNS_TYPE_A, std::string(bytes, 4)};
}

DnsResponder::Record DnsResponder::Aaaa(const std::string& name, const char* address) {
  char bytes[16];
  inet_pton(AF_INET6, address, bytes);
  return {name, DNS_TYPE_AAAA, std::string(bytes, 16)};
}

DnsResponder::Record DnsResponder::Cname(const std::string& name, const std::string& target) {
  return {name, DNS_TYPE_CNAME, WireName(target)};
}

DnsResponder::Record DnsResponder::Srv(const std::string& name, uint16_t priority, uint16_t weight,
                                       uint16_t port, const std::string& target) {
  // Three 16-bit numbers make 6 fixed bytes, and the target follows as an uncompressed name.
  return {name, DNS_TYPE_SRV, Wire16(priority) + Wire16(weight) + Wire16(port) + WireName(target)};
}

DnsResponder::Record DnsResponder::Tlsa(const std::string& name, uint8_t usage, uint8_t selector,
                                        uint8_t matchingType, const std::string& association) {
  std::string data{static_cast<char>(usage), static_cast<char>(selector),
                   static_cast<char>(matchingType)};
  return {name, DNS_TYPE_TLSA, data + association};
}

// Takes the data as it stands, which lets a test send a record that is too short or malformed. A
// plain literal passed here ends at its first zero byte.
DnsResponder::Record DnsResponder::Raw(const std::string& name, uint16_t type,
                                       const std::string& data) {
  return {name, type, data};
}

// The port is left at zero, so the system picks a free one and getsockname reads it back for
// `port_`.
DnsResponder::DnsResponder() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("DNS responder cannot bind");
  port_ = ntohs(address.sin_port);
  // Started last, because Serve uses `fd_` at once.
  thread_ = std::thread([this] { Serve(); });
}

// The thread notices `stop_` after a poll of at most 10 ms. It is joined before the close so that
// it cannot use a closed descriptor; replies still held are dropped.
DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  close(fd_);
  if (redirected_) DnsSetServerForTesting(nullptr, 0, 0);
}

void DnsResponder::UseForLookups(int timeoutSeconds) {
  DnsSetServerForTesting("127.0.0.1", port_, timeoutSeconds);
  redirected_ = true;
}

// Replaces an earlier entry for the same key, including one made by Fail.
void DnsResponder::Answer(const std::string& name, uint16_t type, std::vector<Record> answers) {
  std::lock_guard<std::mutex> lock(lock_);
  table_[{Lower(name), type}] = Entry{std::move(answers), 0};
}

// The entry has no records but still makes the name known for other types.
void DnsResponder::Fail(const std::string& name, uint16_t type, int rcode) {
  std::lock_guard<std::mutex> lock(lock_);
  table_[{Lower(name), type}] = Entry{{}, rcode};
}

void DnsResponder::Delay(const std::string& name, uint16_t type, int milliseconds) {
  std::lock_guard<std::mutex> lock(lock_);
  delays_[{Lower(name), type}] = milliseconds;
}

void DnsResponder::Refuse(uint16_t type) {
  std::lock_guard<std::mutex> lock(lock_);
  refused_.insert(type);
}

std::vector<std::pair<std::string, uint16_t>> DnsResponder::Queries() const {
  std::lock_guard<std::mutex> lock(lock_);
  return queries_;
}

void DnsResponder::Serve() {
  while (!stop_) {
    // Called on each turn, and the poll below waits no more than 10 ms, so a held reply goes out
    // soon after it is due even when no query arrives.
    SendDue();
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    char buffer[4096];
    Held held{};
    // recvfrom reads this as the room available before it writes the real length, so it has to be
    // set first.
    held.peerLength = sizeof held.peer;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&held.peer),
                         &held.peerLength);
    // A silenced query is dropped before Respond, so it does not appear in Queries() either.
    if (n <= 0 || silent_) continue;
    int delayMs = 0;
    held.reply = Respond(std::string(buffer, static_cast<size_t>(n)), delayMs);
    if (held.reply.empty()) continue;
    // With no delay the reply is due at once and leaves at the start of the next turn.
    held.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    held_.push_back(std::move(held));
  }
}

void DnsResponder::SendDue() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = held_.begin(); it != held_.end();) {
    // A reply that is not due is stepped over, so it does not hold back those behind it.
    if (it->due > now) {
      ++it;
      continue;
    }
    sendto(fd_, it->reply.data(), it->reply.size(), 0, reinterpret_cast<sockaddr*>(&it->peer),
           it->peerLength);
    it = held_.erase(it);
  }
}

// Reads the one question, looks it up and builds the reply; empty for a query too
// damaged to answer.
std::string DnsResponder::Respond(const std::string& query, int& delayMs) {
  // A DNS header is 12 bytes, and the question begins right after it.
  if (query.size() < 12) return {};
  size_t pos = 12;
  std::string name;
  while (pos < query.size() && query[pos] != 0) {
    size_t length = static_cast<uint8_t>(query[pos]);
    // The limit of 63 also turns away compression pointers, whose two top bits make the byte 192
    // or more.
    if (length > 63 || pos + 1 + length > query.size()) return {};
    if (!name.empty()) name += '.';
    name += query.substr(pos + 1, length);
    pos += 1 + length;
  }
  // The closing zero byte, the type and the class take 5 bytes. A name that ran to the end without
  // its zero fails here too.
  if (pos + 5 > query.size()) return {};
  uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>(query[pos + 1]) << 8) |
                                        static_cast<uint8_t>(query[pos + 2]));
  std::string question = query.substr(12, pos + 5 - 12);
  std::string key = Lower(name);

  int rcode = 0;
  std::vector<Record> answers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Logged before the lookup, so refused and unknown names are recorded as well, in lower case.
    queries_.emplace_back(key, type);
    auto delay = delays_.find({key, type});
    if (delay != delays_.end()) delayMs = delay->second;
    auto exact = table_.find({key, type});
    // Whether the name has an entry of some type, which separates "no such name" (3) from an empty
    // answer (0).
    bool known = std::any_of(table_.begin(), table_.end(),
                             [&](const auto& entry) { return entry.first.first == key; });
    if (refused_.count(type) != 0) {
      rcode = 5;
    } else if (exact != table_.end()) {
      answers = exact->second.answers;
      rcode = exact->second.rcode;
    } else if (!known) {
      rcode = 3;
    } else if (type == DNS_TYPE_ALL) {
      // The map is sorted by name and then type, so records come out by type number: A (1) before
      // AAAA (28). An entry made by Fail adds nothing, and the code stays 0.
      for (const auto& entry : table_)
        if (entry.first.first == key)
          answers.insert(answers.end(), entry.second.answers.begin(), entry.second.answers.end());
    }
  }

  std::string reply = query.substr(0, 2);
  // The mask 0x79 keeps the opcode and RD of the query and clears the other bits. A plain query
  // with 0x01 gets 0x81.
  uint8_t flags1 = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // QR, opcode, RD
  reply += static_cast<char>(flags1);
  // The response code shares this byte with RA and has to fit the low four bits: code 3 gives
  // 0x83.
  reply += static_cast<char>(0x80 | rcode);  // RA
  reply += Wire16(1) + Wire16(static_cast<uint16_t>(answers.size())) + Wire16(0) + Wire16(0);
  reply += question;
  for (const Record& record : answers) {
    reply += WireName(record.name) + Wire16(record.type) + Wire16(1);
    reply += Wire16(0) + Wire16(300);  // TTL
    // The length is taken from the data, so the packet stays well framed even around a malformed
    // record.
    reply += Wire16(static_cast<uint16_t>(record.data.size())) + record.data;
  }
  return reply;
}
