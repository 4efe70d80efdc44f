// The main dialog of the Windows qor-config in this process, with the program's
// resources linked in: a second thread looks at it as the user would see it. In one
// process, menus and icons can be read on Wine too, which keeps them per process.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

#include "config/resource_defs.h"
#include "config/win32/config_app.h"
#include "config/win32/config_dlg.h"

namespace {

// A shown dialog of this process with that caption, waited for up to 30 s; null if
// none came. A dialog is shown once its initialisation has run.
HWND WaitForDialog(const wchar_t* caption) {
  for (int i = 0; i < 300; ++i) {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"#32770", caption)) != nullptr) {
      DWORD process = 0;
      GetWindowThreadProcessId(window, &process);
      if (process == GetCurrentProcessId() && IsWindowVisible(window)) return window;
    }
    Sleep(100);
  }
  return nullptr;
}

bool WaitUntilGone(HWND window) {
  for (int i = 0; i < 300 && IsWindow(window); ++i) Sleep(100);
  return !IsWindow(window);
}

std::wstring MenuText(HMENU menu, int position) {
  wchar_t text[128] = {};
  GetMenuStringW(menu, position, text, 128, MF_BYPOSITION);
  return text;
}

HICON ProgramIcon() {
  return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

// Looks at the open dialog and the about box its system menu opens. Runs on a thread
// of its own while the dialog's thread runs the dialog.
void Look(HWND dialog, std::atomic<bool>& aboutSeen) {
  HMENU menu = GetSystemMenu(dialog, FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = GetMenuItemCount(menu);
  ASSERT_GE(count, 2);
  EXPECT_TRUE(GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_EQ(MenuText(menu, count - 1), TEXT(QOR_TEXT_ABOUTBOX));
  const UINT aboutId = GetMenuItemID(menu, count - 1);
  EXPECT_EQ(aboutId, 16u);

  // Only the buttons of common controls 6, which the manifest asks for, know their ideal size.
  SIZE ideal = {};
  EXPECT_TRUE(SendMessageW(GetDlgItem(dialog, IDOK), BCM_GETIDEALSIZE, 0,
                           reinterpret_cast<LPARAM>(&ideal)));

  const HICON icon = ProgramIcon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
  EXPECT_EQ(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0), reinterpret_cast<LRESULT>(icon));
  EXPECT_EQ(SendMessageW(dialog, WM_QUERYDRAGICON, 0, 0), reinterpret_cast<LRESULT>(icon));

  // The system may set the low four bits of a system command; they are not part of it.
  PostMessageW(dialog, WM_SYSCOMMAND, aboutId | 0x2, 0);
  HWND about = WaitForDialog(TEXT(QOR_ABOUT_CAPTION));
  EXPECT_NE(about, nullptr);
  if (about != nullptr) {
    aboutSeen = true;
    EXPECT_EQ(GetWindow(about, GW_OWNER), dialog);
    EXPECT_FALSE(IsWindowEnabled(dialog)) << "the about box is modal";
    HWND ok = GetDlgItem(about, IDOK);
    PostMessageW(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    EXPECT_TRUE(WaitUntilGone(about));
    EXPECT_TRUE(IsWindowEnabled(dialog));
  }
}

TEST(ConfigDialogTest, SystemMenuOpensTheAboutBoxAndOkEndsTheDialog) {
  std::atomic<bool> aboutSeen{false};
  std::thread user([&] {
    HWND dialog = WaitForDialog(TEXT(QOR_MAIN_CAPTION));
    ASSERT_NE(dialog, nullptr);
    Look(dialog, aboutSeen);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
  CConfigDlg dlg;
  const INT_PTR result = dlg.DoModal();
  user.join();
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(aboutSeen);
}

// Other system commands keep their default handling: the close box ends the dialog
// as Cancel does.
TEST(ConfigDialogTest, CloseCommandEndsTheDialogAsCancel) {
  std::thread user([] {
    HWND dialog = WaitForDialog(TEXT(QOR_MAIN_CAPTION));
    ASSERT_NE(dialog, nullptr);
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  CConfigDlg dlg;
  const INT_PTR result = dlg.DoModal();
  user.join();
  EXPECT_EQ(result, IDCANCEL);
}

class CSocketsFailApp : public CConfigApp {
 protected:
  bool InitSockets() override { return false; }
};

// The one reported failure: the message, with OK only, and the program ends without
// its dialog.
TEST(ConfigAppTest, SocketsFailureShowsTheMessageAndEndsWithoutTheDialog) {
  std::wstring message;
  bool okOnly = false;
  std::thread user([&] {
    HWND box = WaitForDialog(TEXT(QOR_APP_NAME));
    ASSERT_NE(box, nullptr);
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      wchar_t text[128] = {};
      GetWindowTextW(child, text, 128);
      if (std::wcscmp(text, TEXT(QOR_TEXT_SOCKETS_INIT_FAILED)) == 0) message = text;
    }
    okOnly = GetDlgItem(box, IDOK) != nullptr && GetDlgItem(box, IDCANCEL) == nullptr;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
  CSocketsFailApp app;
  EXPECT_EQ(app.InitInstance(), CConfigApp::kExitInitFailed);
  user.join();
  EXPECT_EQ(message, TEXT(QOR_TEXT_SOCKETS_INIT_FAILED));
  EXPECT_TRUE(okOnly);
  EXPECT_EQ(FindWindowW(L"#32770", TEXT(QOR_MAIN_CAPTION)), nullptr);
}

}  // namespace
