#include "http/http_listener.h"

#include <utility>

#include "http/http_socket.h"

CAsyncHttpListener::CAsyncHttpListener(ConnectionFactory factory) : factory(std::move(factory)) {}

namespace {

// Connections still registered when their listener goes are neither closed nor
// destroyed: they live until the process ends. Listing them here keeps them
// reachable, so leak checkers see them as the deliberate survivors they are.
std::deque<CAsyncHttpSocket*>* const g_survivors = new std::deque<CAsyncHttpSocket*>();

}  // namespace

CAsyncHttpListener::~CAsyncHttpListener() {
  g_survivors->insert(g_survivors->end(), connections.begin(), connections.end());
}

void CAsyncHttpListener::OnAccept(int /*error*/) {
  CAsyncHttpSocket* connection = factory ? factory(this) : new CAsyncHttpSocket(this);
  if (connection == nullptr) return;
  // An object whose accept failed would never be notified, so it would stay in the
  // registry for good: a flood of failing accepts must not pile them up.
  if (!Accept(*connection, nullptr, nullptr)) {
    delete connection;
    return;
  }
  connections.push_back(connection);
  connectionCount.store(static_cast<int32_t>(connections.size()));
}

void CAsyncHttpListener::RemoveConnection(CAsyncHttpSocket* connection) {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (*it != connection) continue;
    connections.erase(it);
    connectionCount.store(static_cast<int32_t>(connections.size()));
    delete connection;
    return;
  }
}
