// qor-service: installs itself ("-install"), removes itself ("-uninstall"), or runs
// as the service. It exits with 0, but for an "-install" that fails (it says why).
#include <string>

#include "core/utf.h"
#include "db/database.h"
#include "platform/service.h"
#include "service/installer.h"
#include "service/service_host.h"

namespace {

int ServiceEntry(const std::u16string& commandLine) {
  if (commandLine.find(u"-install") != std::u16string::npos) {
    return InstallService() ? 0 : 1;
  }
  if (commandLine.find(u"-uninstall") != std::u16string::npos) {
    UninstallService();
    return 0;
  }
  RaiseOpenFileLimit();
  ReturnLargeBlocksToSystem();
  // Opened by the service thread, then used by the network thread alone, then closed
  // by the service thread once the network thread has ended.
  qor::db::UseEachConnectionFromOneThreadAtATime();
  SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  StartServiceCtrlDispatcherW(table);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The text that follows the program name, as one command line.
  std::u16string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += u' ';
    commandLine += qor::Utf8ToWideString(argv[i]);
  }
  return ServiceEntry(commandLine);
}
