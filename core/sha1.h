// SHA-1 of a block of bytes. It names things (a service's security identifier is
// derived from its name with it); nothing here relies on it for secrecy or integrity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qor {

std::array<uint8_t, 20> Sha1(const void* data, size_t size);

}  // namespace qor
