// Replays the fuzz corpus through the receive path, with several ways of splitting
// and sending each input, and through the request reader, whole and in pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/http/reader_driver.h"
#include "fuzz/http/receive_driver.h"

namespace {

TEST(CorpusReplayTest, EveryInputKeepsTheInvariants) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QOR_HTTP_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    // As stored, then under other handlers, send sizes, split seeds and closes.
    for (int control : {-1, 0x00, 0x02, 0x01, 0x10, 0x31, 0x2F}) {
      for (int seed : {-1, 0, 7, 200}) {
        std::string variant = input;
        if (variant.size() < 2) variant.insert(0, 2 - variant.size(), '\0');
        if (control >= 0) variant[0] = static_cast<char>(control);
        if (seed >= 0) variant[1] = static_cast<char>(seed);
        const auto* bytes = reinterpret_cast<const uint8_t*>(variant.data());
        EXPECT_EQ(RunReceiveSession(bytes, variant.size()), "")
            << entry.path().filename() << " control " << control << " seed " << seed;
        EXPECT_EQ(CheckReaderSplits(bytes, variant.size()), "")
            << entry.path().filename() << " control " << control << " seed " << seed;
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
