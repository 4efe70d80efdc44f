/*
 * Ties a modal dialog's window to its C++ object. DoModal passes the object as the creation
 * parameter, DialogProc stores that pointer in the window's DWLP_USER slot at WM_INITDIALOG, and
 * later messages read it back and go to the virtual OnMessage. LoadResString separately copies a
 * text out of the module's string resources.
 */
#include "config/win32/dialog.h"

CDialog::CDialog(int templateId, HWND parent) : templateId(templateId), parent(parent) {}

INT_PTR CDialog::DoModal() {
  const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId),
                                         parent, DialogProc, reinterpret_cast<LPARAM>(this));
  // The window is destroyed once DialogBoxParamW returns, so its handle must not be kept.
  hwnd = nullptr;
  return result;
}

INT_PTR CDialog::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    // Set before OnInitDialog runs, so that an override can already reach its controls through
    // hwnd.
    dialog->hwnd = window;
    return dialog->OnInitDialog();
  }
  auto* dialog = reinterpret_cast<CDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  // The few messages before WM_INITDIALOG (the font, the frame) need nothing of ours.
  if (dialog == nullptr) return FALSE;
  return dialog->OnMessage(message, wParam, lParam);
}

std::wstring LoadResString(UINT id) {
  // A length of 0 hands out the resource's own text, which is not zero-terminated.
  const wchar_t* text = nullptr;
  const int length = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
  return length > 0 ? std::wstring(text, length) : std::wstring();
}
