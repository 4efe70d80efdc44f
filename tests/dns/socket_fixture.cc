/*
 * Gives the connect tests loopback listeners, a message pump with a deadline and socket addresses
 * in the platform layer's own layout. Listeners use the system's socket calls directly, and a test
 * polls Accepted to learn how many connections arrived. The pump runs on the calling thread and
 * hands out that thread's messages between checks of the test's condition.
 */
#include "tests/dns/socket_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/messages.h"
#include "platform/winsock.h"

namespace {

// A colon in `text` selects IPv6. `length` receives the size of the address actually used, which
// is smaller than the storage returned.
sockaddr_storage SystemAddress(const char* text, uint16_t port, socklen_t& length) {
  sockaddr_storage address{};
  if (std::strchr(text, ':') != nullptr) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6->sin6_addr);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, text, &v4->sin_addr);
    length = sizeof *v4;
  }
  return address;
}

}  // namespace

Listener::Listener(const char* text, uint16_t port) {
  socklen_t length = 0;
  sockaddr_storage address = SystemAddress(text, port, length);
  // Non-blocking, so that the loop in Accepted ends when no connection is waiting.
  fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error(std::string("cannot listen on ") + text);
  // The port lies at the same offset in IPv4 and IPv6 addresses, so this cast serves both.
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

Listener::~Listener() { close(fd_); }

// Each connection is closed as soon as it is counted. The total is kept across calls, so a
// repeated call adds only new arrivals.
int Listener::Accepted() {
  for (;;) {
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    close(fd);
    ++accepted_;
  }
  return accepted_;
}

// The port is read before `probe` is destroyed, and its destructor then releases it.
uint16_t ClosedPort() {
  Listener probe("127.0.0.1", 0);
  return probe.port();
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is checked before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message;
    bool any = false;
    // Empties the queue before the condition is checked again; the short sleep below is taken only
    // when nothing was waiting.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&message);
      any = true;
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The condition never holds, so the pump runs until its deadline.
void PumpFor(int milliseconds) {
  PumpUntil([] { return false; }, milliseconds);
}

std::vector<uint8_t> SocketAddress(const char* text, uint16_t port) {
  std::vector<uint8_t> out;
  if (std::strchr(text, ':') != nullptr) {
    // The types and constants here are the platform layer's, not the system's, since the bytes go
    // to the class under test.
    SOCKADDR_IN6 address{};
    address.sin6_family = AF_INET6_W;
    address.sin6_port = htons_w(port);
    inet_pton(AF_INET6, text, address.sin6_addr.bytes);
    out.assign(reinterpret_cast<uint8_t*>(&address),
               reinterpret_cast<uint8_t*>(&address) + sizeof address);
  } else {
    SOCKADDR_IN address{};
    address.sin_family = AF_INET_W;
    address.sin_port = htons_w(port);
    inet_pton(AF_INET, text, address.sin_addr.bytes);
    out.assign(reinterpret_cast<uint8_t*>(&address),
               reinterpret_cast<uint8_t*>(&address) + sizeof address);
  }
  return out;
}
