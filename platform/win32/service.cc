#include "platform/service.h"

#include <shlobj.h>

#include "platform/fault_injection_state.h"

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, SERVICE_FAILURE_ACTIONSW* info) {
  if (infoLevel == SERVICE_CONFIG_FAILURE_ACTIONS && info != nullptr) NoteFailureActions(*info);
  return ::ChangeServiceConfig2W(service, infoLevel, static_cast<void*>(info));  // the system's
}

std::u16string GetServiceDataFolder(const char16_t* name) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(
          SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return u"";
  }
  std::u16string path(reinterpret_cast<const char16_t*>(folder));
  return path + u"\\" + name + u"\\";
}

void CreateServiceDataFolder(const char16_t* name) {
  std::u16string folder = GetServiceDataFolder(name);
  if (!folder.empty()) CreateDirectoryW(win32::Wide(folder.c_str()), nullptr);
}
