// The request reader fed the same bytes in different pieces, shared by the fuzz
// target and the reader's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "http/request_reader.h"

// What a reader made of a byte stream.
struct ReaderOutcome {
  CHttpRequestReader::Status status = CHttpRequestReader::Status::NeedMore;
  int refusal = 0;
  size_t used = 0;  // bytes taken in all
  bool headersDone = false;
  bool expectContinue = false;
  HttpMessage request;
  std::string body;

  bool operator==(const ReaderOutcome& other) const;
  std::string Describe() const;
};

// Feeds `input` to a new reader in pieces whose sizes `nextPiece` gives (0 or more
// than what is left: the rest), calling Take until each piece is taken or the reader
// stops. Sets `problem` to the first broken rule of the reader's contract (a piece
// not taken while the request goes on, a block grown or a request parsed past what
// it asked the room for, HeadersDone said twice), else leaves it alone.
ReaderOutcome ReadInPieces(const std::string& input, const std::function<size_t()>& nextPiece,
                           uint32_t maxBody, std::string& problem);

// Input layout: bytes 0-1 seed the split points, byte 2 picks a body limit; the rest
// is the stream. Reads it whole, byte by byte and in random pieces; returns a
// description of the first difference or broken rule, or "".
std::string CheckReaderSplits(const uint8_t* data, size_t size);
