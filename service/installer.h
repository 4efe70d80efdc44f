// Registration of the service with the service manager ("-install", "-uninstall").
// The service runs as a virtual account of its own with only the privilege it
// needs, and its data folder is private to it and to the administrators. A
// registration of this program that is there already is adopted and set as
// "-install" sets it. Whatever keeps "-install" from leaving that behind (a missing
// right, a service of that name that runs another program, a folder it cannot make
// private) is reported on standard error and fails it; only the settings an
// emulator's manager does not know are left out with a remark.
#pragma once

#include <string>

// What RegisterService did.
enum class Registration {
  kCreated,  // a new service, with all its settings
  kExists,   // a service of this program was there already: adopted, set as kCreated's
  kRefused,  // reported on standard error; nothing was registered here
};

// Registers the program at `programPath` with the service manager's `database`
// (null: the machine's own; see OpenSCManagerW).
Registration RegisterService(const char16_t* programPath, const char16_t* database);

// Makes the data folder `folder` (ending in a separator) private to the service; an
// existing one and what it holds too. False, reported, when it cannot.
bool SecureDataFolder(const std::u16string& folder);

// The data folder's protected DACL in the form a file of its own holds it, for a copy
// of the notes made outside the folder (-backup), so that it stays as private as they
// are. Windows' text form; Linux keeps such a copy private by its mode instead.
std::u16string DataCopySecurity();

// The security identifier Windows gives the service `name` (letters, digits and
// punctuation of ASCII): "S-1-5-80-" and the SHA-1 of the upper-cased name in
// UTF-16LE, as five little-endian 32-bit numbers.
std::u16string ServiceSid(const char16_t* name);

// Registers the program with the service manager's `database` and secures the data
// folder `folder`; a service registered here is removed again when the folder cannot
// be secured. True but for what is reported.
bool InstallService(const char16_t* programPath, const char16_t* database,
                    const std::u16string& folder);
// The same for this program, the machine's manager and the machine's data folder.
bool InstallService();
void UninstallService(const char16_t* database = nullptr);
