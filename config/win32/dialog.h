// The dialog layer of the native program: modal dialogs from templates in the
// program's resources, whose messages reach virtual operations of their objects.
#pragma once

#include <windows.h>

#include <string>

// A modal dialog. The object outlives its window: DoModal creates the window from
// the template, runs it until EndDialog and returns. One thread: the one that calls
// DoModal, whose message loop the dialog then runs.
class CDialog {
 public:
  CDialog(int templateId, HWND parent);
  virtual ~CDialog() = default;
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // The result given to EndDialog, or -1 when the window could not be made.
  INT_PTR DoModal();
  HWND GetSafeHwnd() const { return hwnd; }

 protected:
  // The window and its controls exist. TRUE lets the first tab stop take the focus.
  virtual BOOL OnInitDialog() { return TRUE; }
  // Every later message, with the dialog procedure's result: FALSE leaves it to the
  // default handling. OK and Cancel (and so the close box) end the dialog with their id.
  virtual INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void EndDialog(INT_PTR result) { ::EndDialog(hwnd, result); }

  HWND hwnd = nullptr;

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  int templateId;
  HWND parent;
};

// The string with that id from the program's resources; empty when there is none.
std::wstring LoadResString(UINT id);
