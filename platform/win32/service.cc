#include "platform/service.h"

#include <shlobj.h>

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
