#include "config/win32/config_app.h"

#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include "config/resource_defs.h"
#include "config/win32/config_dlg.h"
#include "config/win32/dialog.h"

int CConfigApp::Run() {
  // Restart only, with no recovery of data: after a crash, a hang, an update or a
  // reboot alike, with the same (empty) command line. The system restarts only a
  // program that has run for a minute.
  RegisterApplicationRestart(nullptr, 0);
  const int exitCode = InitInstance();
  if (socketsStarted) WSACleanup();
  return exitCode;
}

int CConfigApp::InitInstance() {
  // The classic window classes; the manifest selects version 6 of the common controls.
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  if (!InitSockets()) {
    MessageBoxW(nullptr, LoadResString(IDP_SOCKETS_INIT_FAILED).c_str(), TEXT(QOR_APP_NAME),
                MB_OK | MB_ICONWARNING);
    return kExitInitFailed;
  }

  // Settings would live under "Local AppWizard-Generated Applications" in the
  // registry; the program reads and writes none, so nothing names that key.

  CConfigDlg dlg;
  // The dialog configures nothing yet, so how it ended does not matter.
  dlg.DoModal();
  return 0;
}

bool CConfigApp::InitSockets() {
  WSADATA data;
  socketsStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  return socketsStarted;
}
