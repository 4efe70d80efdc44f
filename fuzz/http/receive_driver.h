// One connection fed an arbitrary byte stream through its receive path, shared by
// the fuzz target and the test that replays the corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Input layout: byte 0 chooses the handler (bit 4: record instead of the debug
// page), how many bytes a send takes (low four bits: 0 all, n: n - 1) and whether
// the client closes at the end (bit 5); byte 1 seeds the split points; the rest is
// the stream. Returns a description of the first broken invariant, or "".
std::string RunReceiveSession(const uint8_t* data, size_t size);
