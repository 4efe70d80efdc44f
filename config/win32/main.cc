#include "config/win32/config_app.h"

namespace {

// The one application object.
CConfigApp theApp;

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return theApp.Run(); }
