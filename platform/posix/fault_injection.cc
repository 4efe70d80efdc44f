/*
 * Reads the socket table's open count under the table's own lock.
 */
#include "platform/fault_injection.h"

#include <mutex>

#include "platform/posix/sockets.h"

size_t OpenSocketCount() {
  posix::SocketTable& table = posix::Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.open;
}
