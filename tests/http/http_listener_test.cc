// The listener's registry of connections.
#include <gtest/gtest.h>

#include <vector>

#include "http/http_socket.h"
#include "tests/http/memory_socket.h"

namespace {

class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { listener.RemoveAll(); }

  CMemoryHttpSocket* Accept(FakeWire& wire) {
    return AcceptMemoryConnection<CMemoryHttpSocket>(listener, wire);
  }

  // Fixture members, so they outlive the connections that TearDown destroys.
  FakeWire wires[4];
  CMemoryHttpListener listener;
};

TEST_F(ListenerTest, KeepsAcceptanceOrderAcrossRemovals) {
  std::vector<CAsyncHttpSocket*> accepted;
  for (FakeWire& wire : wires) accepted.push_back(Accept(wire));
  EXPECT_EQ(listener.GetConnectionCount(), 4);

  listener.RemoveConnection(accepted[1]);
  EXPECT_EQ(listener.Connections(),
            (std::vector<CAsyncHttpSocket*>{accepted[0], accepted[2], accepted[3]}));
  EXPECT_EQ(listener.GetConnectionCount(), 3);
  listener.RemoveConnection(accepted[3]);
  listener.RemoveConnection(accepted[0]);
  EXPECT_EQ(listener.Connections(), (std::vector<CAsyncHttpSocket*>{accepted[2]}));
  listener.DeleteRemoved();
  EXPECT_TRUE(wires[0].destroyed && wires[1].destroyed && wires[3].destroyed);
  EXPECT_FALSE(wires[2].destroyed);
}

TEST_F(ListenerTest, RemovingAnUnregisteredObjectDoesNothing) {
  FakeWire& registered = wires[0];
  FakeWire& stranger = wires[1];
  Accept(registered);
  CMemoryHttpListener other;
  CMemoryHttpSocket* foreign = AcceptMemoryConnection<CMemoryHttpSocket>(other, stranger);
  listener.RemoveConnection(foreign);
  listener.RemoveConnection(nullptr);
  listener.DeleteRemoved();
  EXPECT_FALSE(stranger.destroyed);
  EXPECT_FALSE(registered.destroyed);
  EXPECT_EQ(listener.GetConnectionCount(), 1);
  other.RemoveAll();
  EXPECT_TRUE(stranger.destroyed);
}

// A failed accept leaves nothing behind: the object is destroyed, not registered,
// so failing accepts cannot pile up objects that will never be notified.
TEST_F(ListenerTest, FailedAcceptLeavesNothingBehind) {
  int made = 0;
  listener.make = [&](CAsyncHttpListener* owner) -> CAsyncHttpSocket* {
    return new CMemoryHttpSocket(owner, &wires[made++]);
  };
  listener.acceptResults = {TRUE, FALSE, TRUE};
  for (int i = 0; i < 3; ++i) listener.OnAccept(0);
  listener.DeleteRemoved();
  EXPECT_FALSE(wires[0].destroyed);
  EXPECT_TRUE(wires[1].destroyed);
  EXPECT_FALSE(wires[2].destroyed);
  EXPECT_EQ(listener.GetConnectionCount(), 2);

  // Many failures in a row keep the registry where it was.
  listener.make = [&](CAsyncHttpListener* owner) -> CAsyncHttpSocket* {
    return new CMemoryHttpSocket(owner, &wires[3]);
  };
  listener.acceptResults.assign(1000, FALSE);
  for (int i = 0; i < 1000; ++i) listener.OnAccept(0);
  EXPECT_EQ(listener.GetConnectionCount(), 2);
}

// A connection that ends leaves the registry at once, but is deleted only after the
// notification that ended it has returned: until then it may still be touched.
TEST_F(ListenerTest, ConnectionsEndThroughTheirListener) {
  FakeWire& a = wires[0];
  FakeWire& b = wires[1];
  Accept(a);
  CMemoryHttpSocket* second = Accept(b);
  second->OnClose(0);
  EXPECT_EQ(listener.GetConnectionCount(), 1);
  EXPECT_FALSE(b.destroyed);
  EXPECT_EQ(second->GetPhase(), CAsyncHttpSocket::Phase::Ended);
  second->OnReceive(0);  // a late call finds it ended and does nothing
  listener.DeleteRemoved();
  EXPECT_TRUE(b.destroyed);
  EXPECT_FALSE(a.destroyed);
}

}  // namespace
