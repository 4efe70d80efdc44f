#include "fuzz/http/conversion_driver.h"

#include <cstring>
#include <memory>

#include "core/utf.h"
#include "fuzz/http/conversion_reference.h"
#include "http/json_reply.h"

namespace {

// The whole arrays, zero padding included: both sizes follow from the text.
template <typename Unit>
bool SameArrays(const Unit* got, const Unit* want, size_t units) {
  return memcmp(got, want, units * sizeof(Unit)) == 0;
}

size_t WideArrayUnits(size_t bytes) { return ((bytes + 1) & ~size_t{7}) + 8; }

}  // namespace

std::string CheckConversions(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);  // terminated copy
  const auto count = static_cast<int32_t>(size);

  std::unique_ptr<char16_t[]> got(qor::Utf8ToWide(bytes.c_str(), count));
  std::unique_ptr<char16_t[]> want(reference::Utf8ToWide(bytes.c_str(), count));
  if (!SameArrays(got.get(), want.get(), WideArrayUnits(size))) return "Utf8ToWide counted";
  got.reset(qor::Utf8ToWide(bytes.c_str()));
  want.reset(reference::Utf8ToWide(bytes.c_str()));
  if (!SameArrays(got.get(), want.get(), WideArrayUnits(strlen(bytes.c_str()))))
    return "Utf8ToWide terminated";
  if (qor::Utf8ToWideString(bytes.c_str(), count) !=
      reference::Utf8ToWideString(bytes.c_str(), count))
    return "Utf8ToWideString";

  // UTF-16 texts: the bytes read as UTF-8 (mostly ASCII units, as notes are), and
  // taken two by two as units (surrogates and zero units too).
  std::u16string pairs(size / 2, u'\0');
  memcpy(pairs.data(), data, pairs.size() * 2);
  for (const std::u16string& units : {reference::Utf8ToWideString(bytes.data(), count), pairs}) {
    const char* reading = &units == &pairs ? " of unit pairs" : " of the decoded text";
    std::unique_ptr<char[]> narrow(qor::WideToUtf8(units.c_str()));
    std::unique_ptr<char[]> narrowWant(reference::WideToUtf8(units.c_str()));
    size_t narrowSize = ((strlen(narrowWant.get()) + 2) & ~size_t{15}) + 16;
    if (!SameArrays(narrow.get(), narrowWant.get(), narrowSize))
      return std::string("WideToUtf8") + reading;

    std::string json = "[", jsonWant = "[";
    AppendJsonString(json, units.c_str());
    reference::AppendJsonString(jsonWant, units.c_str());
    if (json != jsonWant) return std::string("AppendJsonString") + reading;
    // Counted: as the reference over the first `length` units alone.
    for (size_t length : {units.size(), units.size() / 2, units.size() ? units.size() - 1 : 0}) {
      json = "[";
      AppendJsonString(json, units.data(), length);
      jsonWant = "[";
      reference::AppendJsonString(jsonWant, units.substr(0, length).c_str());
      if (json != jsonWant)
        return "AppendJsonString of " + std::to_string(length) + " units" + reading;
    }
  }
  return "";
}
