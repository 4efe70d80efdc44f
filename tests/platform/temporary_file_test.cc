// Reply files: a discarded one is closed by the closer thread, and its descriptor is
// given back.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/posix/text.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Polls, for 5 s at most, until `count` descriptors or fewer are open.
bool DescriptorsFallTo(size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (OpenDescriptors() <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TemporaryFileTest, DiscardedFilesAreClosed) {
  fs::path dir = qor::test::MakeTempDir("qor-temporary-");
  std::u16string folder = posix::FromUtf8(dir.string() + "/");
  size_t before = OpenDescriptors();
  HANDLE files[3];
  std::string bytes(1 << 20, 'r');
  for (HANDLE& file : files) {
    file = CreateTemporaryFile(folder.c_str());
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), bytes.size(), &written, nullptr));
  }
  EXPECT_EQ(OpenDescriptors(), before + 3);
  for (HANDLE file : files) DiscardTemporaryFile(file);
  // The closer thread's start may hold a descriptor of its own for a moment.
  EXPECT_TRUE(DescriptorsFallTo(before)) << OpenDescriptors() << " open, " << before << " before";
  DiscardTemporaryFile(INVALID_HANDLE_VALUE);  // nothing to close
  fs::remove_all(dir);
}

}  // namespace
