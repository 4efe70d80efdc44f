#include "config/config_app.h"

namespace {

// The one application object.
CConfigApp theApp;

}  // namespace

int main(int argc, char** argv) { return theApp.Run(argc, argv); }
