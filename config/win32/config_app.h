// The application object of qor-config.
#pragma once

#include <windows.h>

// The application: the start-up sequence and the one run of the main dialog, then
// the exit code. A static object of the program; its operations run on the main
// thread.
class CConfigApp {
 public:
  // The program ends after start-up failed; OK, Cancel or the close box give 0.
  static constexpr int kExitInitFailed = 1;

  CConfigApp() = default;
  virtual ~CConfigApp() = default;
  CConfigApp(const CConfigApp&) = delete;
  CConfigApp& operator=(const CConfigApp&) = delete;

  // The whole program: the registration with the system's restart manager, then
  // InitInstance.
  int Run();
  // The dialog is the whole run, so no message loop follows it; returns the exit code.
  virtual int InitInstance();

 protected:
  // The program-wide socket set-up; false shows the failure message and ends the program.
  virtual bool InitSockets();

 private:
  bool socketsStarted = false;
};
