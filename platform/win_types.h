// Integer types, result codes and limits under the names the service code uses.
#pragma once

#ifdef _WIN32
#include "platform/win32/win_types.h"
#else

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using HRESULT = int32_t;
using UINT_PTR = uintptr_t;
using ULONGLONG = uint64_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using HANDLE = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD INFINITE = 0xFFFFFFFF;

constexpr HRESULT S_OK = 0;
// Not negative, so SUCCEEDED accepts it just like S_OK; only a direct comparison tells the two
// apart.
constexpr HRESULT S_FALSE = 1;
// The top bit is set, so the cast gives a negative number, which is what FAILED tests for.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_STATE = 5023;

// Keeps the low 16 bits of the code and sets the failure bits above them: 87 is 0x57 and gives
// 0x80070057, the same value as E_INVALIDARG. Zero must stay S_OK, or success would turn into a
// failure.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The invalid-handle value of file and thread handles.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

#endif  // _WIN32
