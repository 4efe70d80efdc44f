/*
 * Checks that CSingleLock tracks whether it holds its object, refuses calls that do not fit that
 * state, and releases in its destructor what is still held. A counting object shows which calls
 * get through; CCriticalSection is then tried with real threads.
 */
#include "core/sync_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using qor::CCriticalSection;
using qor::CSingleLock;

namespace {

constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);

// Counts Lock/Unlock calls so tests see what the holder did to the object.
class CountingLock : public qor::CSyncObject {
 public:
  // Success is the only result given here, so a kInvalidState seen by a test must come from the
  // holder.
  HRESULT Lock(DWORD) override { return ++locks, S_OK; }
  HRESULT Unlock() override { return ++unlocks, S_OK; }
  int locks = 0, unlocks = 0;
};

}  // namespace

TEST(SingleLockTest, ResultsFollowTheHoldersState) {
  CountingLock object;
  {
    CSingleLock holder(&object);
    EXPECT_EQ(holder.Unlock(), kInvalidState);
    EXPECT_EQ(object.unlocks, 0);
    EXPECT_EQ(holder.Lock(INFINITE), S_OK);
    EXPECT_EQ(holder.Lock(INFINITE), kInvalidState);
    EXPECT_EQ(object.locks, 1);
    EXPECT_EQ(holder.Unlock(), S_OK);
    EXPECT_EQ(holder.Unlock(), kInvalidState);
  }
  EXPECT_EQ(object.unlocks, 1);  // no second release by the destructor
  {
    CSingleLock holder(&object);
    holder.Lock(INFINITE);
  }
  EXPECT_EQ(object.locks, 2);
  EXPECT_EQ(object.unlocks, 2);  // released by the destructor
}

TEST(CriticalSectionTest, IsRecursive) {
  CCriticalSection section;
  // Two holders are needed, since one holder refuses a second Lock before the section is asked.
  CSingleLock outer(&section), inner(&section);
  outer.Lock(INFINITE);
  inner.Lock(INFINITE);
  inner.Unlock();
  outer.Unlock();
  // Fully released: another thread can take it.
  std::thread([&] {
    // The check needs another thread: this one could enter again even if a level were still held.
    CSingleLock other(&section);
    EXPECT_EQ(other.Lock(INFINITE), S_OK);
  }).join();
}

TEST(CriticalSectionTest, SecondThreadWaitsForTheFirst) {
  CCriticalSection section;
  std::atomic<bool> entered{false};
  CSingleLock first(&section);
  first.Lock(INFINITE);
  std::thread second([&] {
    CSingleLock holder(&section);
    holder.Lock(INFINITE);
    entered = true;
  });
  // Gives the second thread time to reach its Lock; a slow start cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  // Must come before the join, which would otherwise wait forever on the blocked thread.
  first.Unlock();
  second.join();
  EXPECT_TRUE(entered.load());
}
