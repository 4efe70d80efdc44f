// Registration of the service with the service manager ("-install", "-uninstall").
// Failures end silently, but for one: a program that the service's sandbox would
// hide is refused, with the reason on standard error.
#pragma once

// Registers the program at `programPath` with the service manager's `database`
// (null: the machine's own; see OpenSCManagerW). False only for a program that
// the service could never start from there.
bool RegisterService(const char16_t* programPath, const char16_t* database);
// Registers this program with the machine's service manager.
bool InstallService();
void UninstallService();
