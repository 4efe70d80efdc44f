// Drives qor-config.exe from outside, as a user would: finds its main dialog, opens
// the about box through the system menu's command, closes it with OK, and ends the
// program, once each with OK, Cancel and the close box. The system menu's entries
// and the icons are looked at in the dialog's own process (config_dialog_test.cc):
// Wine answers neither menu nor icon queries for another process's window. Exits 0
// when all holds, else prints what differs and exits 1.
// Usage: drive_config.exe path\to\qor-config.exe
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "config/resource_defs.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("wrong: %s\n", what);
    ++failures;
  }
}

// Waits up to 30 s, the time a first window may take in a new Wine prefix.
template <typename Condition>
bool WaitFor(Condition condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    Sleep(100);
  }
  return false;
}

std::wstring TextOf(HWND window) {
  wchar_t text[256] = {};
  DWORD_PTR length = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                      5000, &length);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// A shown dialog of that process with that caption; null when there is none. A
// dialog is shown once its initialisation has run.
HWND FindDialog(DWORD processId, const wchar_t* caption) {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, L"#32770", caption)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == processId && IsWindowVisible(window)) return window;
  }
  return nullptr;
}

void CheckAboutBox(DWORD processId, HWND mainDialog) {
  HWND about = nullptr;
  Check(
      WaitFor([&] { return (about = FindDialog(processId, TEXT(QOR_ABOUT_CAPTION))) != nullptr; }),
      "the system menu command opens the about box");
  if (about == nullptr) return;
  Check(GetWindow(about, GW_OWNER) == mainDialog, "the main dialog owns the about box");
  Check(!IsWindowEnabled(mainDialog), "the about box is modal");

  bool text = false, icon = false;
  for (HWND child = GetWindow(about, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (_wcsicmp(ClassOf(child).c_str(), L"Static") != 0) continue;
    const LONG style = GetWindowLongW(child, GWL_STYLE);
    if ((style & SS_TYPEMASK) == SS_ICON) icon = true;
    if (TextOf(child) == TEXT(QOR_ABOUT_TEXT)) text = (style & SS_NOPREFIX) && (style & WS_GROUP);
  }
  Check(text, "about text, without prefix processing, starting a group");
  Check(icon, "about icon");

  HWND ok = GetDlgItem(about, IDOK);
  Check(ok != nullptr && TextOf(ok) == TEXT(QOR_TEXT_OK), "about box OK button");
  // What the button sends when clicked; a click needs the box to be the active window.
  PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  Check(WaitFor([&] { return !IsWindow(about); }), "OK closes the about box");
  Check(IsWindow(mainDialog) && IsWindowEnabled(mainDialog), "back to the main dialog");
}

struct Ending {
  const char* name;
  UINT message;
  WPARAM wParam;
  bool openAbout;
};

void RunOnce(const wchar_t* program, const Ending& ending) {
  std::printf("-- ends with %s\n", ending.name);
  std::wstring commandLine = L"\"" + std::wstring(program) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    Check(false, "qor-config starts");
    return;
  }
  HWND dialog = nullptr;
  Check(WaitFor([&] {
          return (dialog = FindDialog(process.dwProcessId, TEXT(QOR_MAIN_CAPTION))) != nullptr;
        }),
        "main dialog shows");
  if (dialog != nullptr) {
    const LONG style = GetWindowLongW(dialog, GWL_STYLE);
    Check((style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_VISIBLE)) ==
              (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_VISIBLE),
          "main dialog: visible, caption, system menu, resizable");
    Check(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW, "main dialog in the task bar");
    if (ending.openAbout) {
      // The low four bits belong to the system; the program must mask them off.
      PostMessageW(dialog, WM_SYSCOMMAND, IDM_ABOUTBOX | 0x3, 0);
      CheckAboutBox(process.dwProcessId, dialog);
    }
    PostMessageW(dialog, ending.message, ending.wParam, 0);
  }
  const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  Check(ended, "the program ends");
  DWORD code = 1;
  if (!ended) TerminateProcess(process.hProcess, 1);
  Check(GetExitCodeProcess(process.hProcess, &code) && code == 0, "exit code 0");
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: drive_config qor-config.exe\n");
    return 2;
  }
  const Ending endings[] = {
      {"OK", WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), true},
      {"Cancel", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), false},
      {"the close box", WM_SYSCOMMAND, SC_CLOSE, false},
  };
  for (const Ending& ending : endings) RunOnce(argv[1], ending);
  return failures == 0 ? 0 : 1;
}
