// qor-service: installs itself ("-install"), removes itself ("-uninstall"), copies
// the notes database ("-backup PATH"), or runs as the service. It exits with 0, but
// for an "-install" that fails and for a backup that fails (each says why).
#include <cstdio>
#include <string>
#include <vector>

#include "db/backup.h"
#include "db/database.h"
#include "platform/heap.h"
#include "platform/service.h"
#include "service/installer.h"
#include "service/service_host.h"

namespace {

// "-backup PATH": a copy of the database of the data folder that the service uses,
// made by the running service, or by this program when none runs. Nothing is printed
// on success; a failure is one line on standard error.
int BackupEntry(const std::vector<std::u16string>& arguments) {
  if (arguments.size() != 2 || arguments[1].empty()) {
    fprintf(stderr, "usage: qor-service -backup PATH\n");
    return 1;
  }
  std::u16string folder = GetServiceDataFolder(kDataFolderName);
  std::string error = "the data folder is unknown";
  if (!folder.empty() &&
      qor::db::BackupDatabase((folder + kDatabaseFileName).c_str(), arguments[1].c_str(),
                              DataCopySecurity().c_str(), error, folder, kServiceName))
    return 0;
  fprintf(stderr, "qor-service: -backup failed: %s\n", error.c_str());
  return 1;
}

int ServiceEntry(const std::u16string& commandLine) {
  if (commandLine.find(u"-install") != std::u16string::npos) {
    return InstallService() ? 0 : 1;
  }
  if (commandLine.find(u"-uninstall") != std::u16string::npos) {
    UninstallService();
    return 0;
  }
  RaiseOpenFileLimit();
  KeepLargeBlocks();
  // Opened by the service thread, then used by the network thread alone, then closed
  // by the service thread once the network thread has ended.
  qor::db::UseEachConnectionFromOneThreadAtATime();
  SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  StartServiceCtrlDispatcherW(table);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::u16string> arguments = GetProgramArguments(argc, argv);
  // The first argument only: "-install" anywhere on the line selects installation, so
  // the switches are found by a search, and a PATH may well hold one of them.
  if (!arguments.empty() && arguments[0] == u"-backup") return BackupEntry(arguments);
  // The text that follows the program name, as one command line.
  std::u16string commandLine;
  for (const std::u16string& argument : arguments) {
    if (!commandLine.empty()) commandLine += u' ';
    commandLine += argument;
  }
  return ServiceEntry(commandLine);
}
