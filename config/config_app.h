// The application object of qor-config.
#pragma once

// The application: creates the GUI application, runs the start-up sequence and the
// one run of the main dialog, and gives the exit code. Holds no state between runs.
// A static object of the program; its operations run on the main (GUI) thread.
class CConfigApp {
 public:
  // The program ends after start-up failed; OK, Cancel or the close box give 0.
  static constexpr int kExitInitFailed = 1;

  CConfigApp() = default;
  virtual ~CConfigApp() = default;

  // The whole program: makes the GUI application from the command line, then InitInstance.
  int Run(int& argc, char** argv);
  // Start-up once the GUI application exists. The dialog is the whole run, so no
  // event loop follows it; returns the exit code. Virtual, so that a test can look at
  // the application that Run made.
  virtual int InitInstance();

 protected:
  // The program-wide socket set-up; false shows the failure message and ends the program.
  virtual bool InitSockets();
};
