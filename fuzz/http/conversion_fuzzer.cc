// Any bytes through the fast converters and JSON string writer and through their
// reference copies: the results must be the same.
#include <cstdio>
#include <cstdlib>

#include "fuzz/http/conversion_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = CheckConversions(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "the converters differ: %s\n", problem.c_str());
    abort();
  }
  return 0;
}
