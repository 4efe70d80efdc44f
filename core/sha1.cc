/*
 * Computes a SHA-1 digest by folding the input into five state words, 64 bytes at a time. Whole
 * blocks are compressed straight from the caller's memory; what remains is copied to a local tail,
 * padded and compressed last. Compress updates the state in place, so the blocks must go through
 * it in order.
 */
#include "core/sha1.h"

#include <cstring>

namespace qor {

namespace {

// Valid for 1 to 31 bits; 0 would shift right by 32, which is undefined for this type.
uint32_t Rotate(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

void Compress(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the machine's byte order: 01 02 03 04 gives 0x01020304.
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    uint32_t next = Rotate(a, 5) + f + e + k + w[i];
    e = d, d = c, c = Rotate(b, 30), b = a, a = next;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

}  // namespace

std::array<uint8_t, 20> Sha1(const void* data, size_t size) {
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t whole = size - size % 64;
  for (size_t at = 0; at < whole; at += 64) Compress(state, bytes + at);

  // The rest, the 0x80 marker and the length in bits fill one or two last blocks.
  uint8_t tail[128] = {};
  size_t rest = size - whole;
  if (rest) std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0x80;
  // The marker and the length take 9 bytes: a rest of 55 just fills 64, while 56 needs a second
  // block.
  size_t tailSize = rest < 56 ? 64 : 128;
  uint64_t bits = uint64_t{size} * 8;
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < tailSize; at += 64) Compress(state, tail + at);

  std::array<uint8_t, 20> digest;
  // Also big-endian: byte 5 is state[1] >> 16, the second byte of the second word.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

}  // namespace qor
