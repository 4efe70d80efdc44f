/*
 * Both overloads run Jansson with no flags and drop its error details, so callers learn only that
 * parsing failed.
 */
#include "api/json_reply.h"

json_t* ParseJson(const char* text) {
  if (text == nullptr) return nullptr;
  json_error_t error;
  return json_loads(text, 0, &error);
}

json_t* ParseJson(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  json_error_t error;
  return json_loadb(text, length, 0, &error);
}
