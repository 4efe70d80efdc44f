/*
 * Sets up the main dialog with an about entry in its system menu and its window icons, then
 * answers system commands, painting and the drag-icon query; other messages go to the base class.
 * The menu entry and the command handler must agree on IDM_ABOUTBOX.
 */
#include "config/win32/config_dlg.h"

#include "config/resource_defs.h"
#include "config/win32/about_dlg.h"

CConfigDlg::CConfigDlg(HWND parent)
    : CDialog(IDD_QORCONFIG_DIALOG, parent),
      icon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

BOOL CConfigDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  // With FALSE the call returns this window's own copy of the menu, so the additions do not reach
  // other windows.
  if (HMENU sysMenu = GetSystemMenu(hwnd, FALSE)) {
    const std::wstring about = LoadResString(IDS_ABOUTBOX);
    if (!about.empty()) {
      AppendMenuW(sysMenu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(sysMenu, MF_STRING, IDM_ABOUTBOX, about.c_str());
    }
  }

  SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  return TRUE;
}

INT_PTR CConfigDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SYSCOMMAND:
      return OnSysCommand(wParam);
    case WM_PAINT:
      return OnPaint();
    case WM_QUERYDRAGICON:
      // One of the messages whose result is the dialog procedure's own.
      return reinterpret_cast<INT_PTR>(icon);
  }
  return CDialog::OnMessage(message, wParam, lParam);
}

INT_PTR CConfigDlg::OnSysCommand(WPARAM id) {
  // The system keeps the low four bits of a system command for itself.
  if ((id & 0xFFF0) != IDM_ABOUTBOX) return FALSE;
  CAboutDlg dlgAbout(hwnd);
  dlgAbout.DoModal();
  return TRUE;
}

INT_PTR CConfigDlg::OnPaint() {
  // FALSE goes back before BeginPaint, so the update region is still intact for the default
  // painting of a window that is not minimised.
  if (!IsIconic(hwnd)) return FALSE;
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd, &paint);
  SendMessageW(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(hwnd, &client);
  // The added 1 rounds an odd gap up: a 37-pixel client and a 32-pixel icon give (5 + 1) / 2 = 3.
  const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
  DrawIcon(dc, x, y, icon);
  EndPaint(hwnd, &paint);
  return TRUE;
}
