// The fast converters and JSON string writer against their reference copies, on
// generated texts: long plain runs, so that the blocks are taken, broken at every
// offset by the units that leave them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fuzz/http/conversion_driver.h"

namespace {

// Pieces that stop a plain run, as bytes; read as UTF-16 they pair up into other
// units, surrogates and zero among them.
const std::string kBreakers[] = {
    "\"",
    "\\",
    "/",
    "\x7f",
    "\x1f",
    "\n",
    std::string(1, '\0'),
    "\xC3\xA9",
    "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80",
    "\xED\xA0\x80",
    "\xC0",
    "\x80",
    "\xFF",
    "\x00\xD8",
    "\x00\xDC",
    "\x3D\xD8\x00\xDE",
    "\xFF\xFE",
};

TEST(ConversionTest, FastPathsMatchTheReferenceOnGeneratedTexts) {
  std::mt19937 random(31);
  std::uniform_int_distribution<size_t> breaker(0, std::size(kBreakers) - 1);
  for (int round = 0; round < 3000; ++round) {
    // Runs up to 70 units, and now and then past the writer's 4096-byte chunk.
    std::uniform_int_distribution<size_t> runLength(0, round % 50 == 0 ? 5000 : 70);
    std::string text;
    for (int piece = round % 7; piece >= 0; --piece) {
      size_t run = runLength(random);
      for (size_t i = 0; i < run; ++i) text += static_cast<char>('a' + (i + round) % 26);
      if (piece) text += kBreakers[breaker(random)];
    }
    // Odd lengths leave the last byte out of the UTF-16 reading.
    if (round % 3 == 0) text += 'x';
    ASSERT_EQ(CheckConversions(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "")
        << "round " << round;
  }
}

}  // namespace
