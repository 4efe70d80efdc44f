// HttpMessage: one parsed HTTP message, all text UTF-16.
#pragma once

#include <deque>
#include <string>

struct HttpField {
  std::u16string name;
  std::u16string value;
};

// Plain data; owned by the connection that reads or writes it.
struct HttpMessage {
  std::u16string method;
  std::u16string path;            // percent-decoded, without the query string
  std::u16string version;         // empty when the request line has no third token
  std::deque<HttpField> headers;  // arrival order, duplicates kept
  std::deque<HttpField> params;   // query order, duplicates kept
};
