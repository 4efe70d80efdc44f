#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

// Each test runs as its own process (one per test, as ctest starts them), and each
// process gets a network namespace of its own before any thread exists.
namespace {

class CTestStartRecorder : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { e2e::RecordTestStart(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new CTestStartRecorder);
  std::string error;
  if (!e2e::EnterPrivateNetwork(&error)) {
    fprintf(stderr, "cannot make a private network namespace: %s\n", error.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
