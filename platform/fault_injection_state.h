// What each system's layer asks of the armed faults, and tells the notes.
#pragma once

#include <optional>
#include <string>

#include "platform/fault_injection.h"

// True when this call of `call` is to fail with *error; a short send sets *limit
// instead, with *error 0.
bool TakeFaultFor(SocketCall call, int* error, int* limit);

// Called by the service manager's calls before the manager sees what they were given.
void NoteServiceCreated(const char16_t* account, const char16_t* password);
// `info` is the record of `infoLevel`; levels the notes do not know are left out.
void NoteServiceConfig(DWORD infoLevel, const void* info);
// True when this ChangeServiceConfig2W is to fail with *error.
bool TakeServiceConfigFault(DWORD infoLevel, DWORD* error);

// True when this CreateServiceDataFolder is to fail with *error.
bool TakeDataFolderFault(DWORD* error);
// True when the folder found is to be seen with the owner and DACL of the descriptor
// *sddl, and as a link when *link.
bool TakeDataFolderLooks(std::u16string* sddl, bool* link);
// What InjectDeniedToAdministrators armed for `path`, and what of its security has
// been set since (by NoteSecurity); nothing when it armed nothing there.
struct DenialToAdministrators {
  bool ownershipTakeable;
  bool ownerSet;
  bool daclSet;
};
std::optional<DenialToAdministrators> InjectedDenial(const std::u16string& path);
// Runs and forgets what WhenDataFolderSecured armed.
void DataFolderSecured();
// Called for each security descriptor set on the data folder or one of its entries,
// or given to a private file.
void NoteSecurity(const std::u16string& path, const char16_t* sddl);
