// The converters and the JSON string writer beside their reference copies, shared by
// the fuzz target and the generated-input tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads the bytes as UTF-8 (counted and terminated) and as UTF-16 units, through
// each converter and the JSON writer, new and reference; returns a description of the
// first difference, or "".
std::string CheckConversions(const uint8_t* data, size_t size);
