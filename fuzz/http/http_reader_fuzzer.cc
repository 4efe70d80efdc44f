// Arbitrary byte streams through the request reader, whole, byte by byte and in
// random pieces: every way must give the same outcome.
#include <cstdio>
#include <cstdlib>

#include "fuzz/http/reader_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = CheckReaderSplits(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "split changed the outcome: %s\n", problem.c_str());
    abort();
  }
  return 0;
}
