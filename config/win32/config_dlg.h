// The main dialog of qor-config.
#pragma once

#include "config/win32/dialog.h"

// The main dialog "Config Tool for QOR" from its template: OK, Cancel and a
// placeholder text. Its system menu ends with the about entry. Holds the program
// icon, a shared resource that is never destroyed.
class CConfigDlg : public CDialog {
 public:
  explicit CConfigDlg(HWND parent = nullptr);

 protected:
  BOOL OnInitDialog() override;
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  // Each returns the dialog procedure's result: FALSE for the default handling.
  INT_PTR OnSysCommand(WPARAM id);
  INT_PTR OnPaint();

  HICON icon;
};
