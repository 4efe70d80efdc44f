// CAsyncHttpListener: the listening socket of the HTTP interface and the registry of
// the connections it accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>

#include "net/async_socket.h"

class CAsyncHttpSocket;

// Owns the connection objects in its registry until RemoveConnection destroys them;
// objects still registered when the listener is destroyed are left alone (they live
// until the process ends). Network thread only, except GetConnectionCount.
class CAsyncHttpListener : public CAsyncSocketEx {
 public:
  // Makes the object that takes one accepted connection; this layer cannot know the
  // service's connection class, so the service passes its own.
  using ConnectionFactory = std::function<CAsyncHttpSocket*(CAsyncHttpListener*)>;

  // Without a factory, connections are plain CAsyncHttpSocket objects.
  explicit CAsyncHttpListener(ConnectionFactory factory = nullptr);
  ~CAsyncHttpListener() override;

  void OnAccept(int error) override;

  // Takes the connection out of the registry and destroys it; does nothing for an
  // object that is not registered.
  void RemoveConnection(CAsyncHttpSocket* connection);

  // The registry size; safe to read from any thread (a snapshot).
  int32_t GetConnectionCount() const { return connectionCount.load(); }
  const std::deque<CAsyncHttpSocket*>& GetConnections() const { return connections; }

 protected:
  std::deque<CAsyncHttpSocket*> connections;  // acceptance order

 private:
  ConnectionFactory factory;
  // The stop handler reads the count on another thread while this one runs.
  std::atomic<int32_t> connectionCount{0};
};
