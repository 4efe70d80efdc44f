// Arbitrary byte streams, split at arbitrary points, through a connection's receive
// path and its debug page.
#include <cstdio>
#include <cstdlib>

#include "fuzz/http/receive_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = RunReceiveSession(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "invariant broken: %s\n", problem.c_str());
    abort();
  }
  return 0;
}
