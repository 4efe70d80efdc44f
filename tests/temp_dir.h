// A new, empty folder under the system's temporary folder, for one test's files.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace qor::test {

inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::random_device random;
  std::filesystem::path dir;
  do {
    dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
  } while (!std::filesystem::create_directory(dir));  // false when the name was taken
  return dir;
}

}  // namespace qor::test
