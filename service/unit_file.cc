// Build tool, not installed: writes the unit that "-install" writes, for the
// program at PROGRAM-PATH, into FOLDER. The package's unit comes from here, so
// it never differs from the one "-install" writes.
#include <cstdio>
#include <string>

#include "core/utf.h"
#include "service/installer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PROGRAM-PATH FOLDER\n", argv[0]);
    return 2;
  }
  std::u16string program = qor::Utf8ToWideString(argv[1]);
  std::u16string folder = qor::Utf8ToWideString(argv[2]);
  return RegisterService(program.c_str(), folder.c_str()) == Registration::kRefused ? 1 : 0;
}
