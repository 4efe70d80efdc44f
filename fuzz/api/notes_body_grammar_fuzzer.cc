// The notes body fuzz target with inputs built from the JSON grammar: the mutator
// writes a fresh body, splices grammar pieces into the one it is given, or lets
// libFuzzer mutate its bytes, and often mutates a few bytes after. The input layout
// is CheckNotesBody's, so the corpora of both targets serve either.
#include <cstring>
#include <random>
#include <string>

#include "fuzz/api/notes_body_driver.h"
#include "fuzz/api/notes_body_grammar.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckNotesBodyOrAbort(data, size);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
  constexpr size_t kHeader = 3;  // CheckNotesBody's cut and limit bytes
  if (maxSize <= kHeader) return LLVMFuzzerMutate(data, size, maxSize);
  std::minstd_rand random(seed);
  const unsigned choice = random() % 100;
  if (choice >= 55 && size > kHeader) return LLVMFuzzerMutate(data, size, maxSize);

  CNotesBodyGrammar grammar(seed);
  std::string header(kHeader, '\0');
  for (size_t i = 0; i < kHeader; ++i)
    header[i] = static_cast<char>(i < size && random() % 8 ? data[i] : random());
  std::string body;
  if (choice < 30 || size <= kHeader) {
    body = grammar.Body();
  } else {
    body.assign(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
    grammar.Splice(body);
  }
  if (random() % 3 == 0) grammar.MutateBytes(body);
  std::string input = header + body;
  if (input.size() > maxSize) input.resize(maxSize);
  memcpy(data, input.data(), input.size());
  return input.size();
}
