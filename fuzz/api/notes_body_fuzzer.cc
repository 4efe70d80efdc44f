// Any bytes as a notes body, through Jansson and through the streaming parser,
// whole and in pieces: every way must give the same document and texts.
#include "fuzz/api/notes_body_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckNotesBodyOrAbort(data, size);
  return 0;
}
