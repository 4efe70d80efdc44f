#include "platform/fault_injection.h"

// tlhelp32.h needs windows.h before it.
// clang-format off
#include "platform/win32/windows.h"
#include <tlhelp32.h>
// clang-format on

namespace {

const DWORD mainThread = GetCurrentThreadId();  // set while the program starts

// Threads the program made start in its own image (linked statically); the system's
// pool and service threads start in system DLLs. The main thread is left out.
size_t ThreadsStartedInProgram() {
  HMODULE image = GetModuleHandleW(nullptr);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(image) +
                                                       dos->e_lfanew);
  auto begin = reinterpret_cast<uintptr_t>(image);
  uintptr_t end = begin + nt->OptionalHeader.SizeOfImage;
  using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  constexpr int kThreadQuerySetWin32StartAddress = 9;
  if (query == nullptr) return 0;

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != self || entry.th32ThreadID == mainThread) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    uintptr_t start = 0;
    if (query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) == 0 &&
        start >= begin && start < end) {
      ++count;
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace

// Message-only windows are found only below HWND_MESSAGE, across processes.
size_t WindowCount() {
  size_t count = 0;
  DWORD self = GetCurrentProcessId();
  for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); w != nullptr;
       w = FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == self) ++count;
  }
  return count;
}

size_t RunningThreadCount() { return ThreadsStartedInProgram(); }
