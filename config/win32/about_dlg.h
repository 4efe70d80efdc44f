// The about box.
#pragma once

#include "config/resource_defs.h"
#include "config/win32/dialog.h"

// The about box: the program icon, its name and version, and OK; all in its template.
class CAboutDlg : public CDialog {
 public:
  explicit CAboutDlg(HWND parent) : CDialog(IDD_ABOUTBOX, parent) {}
};
