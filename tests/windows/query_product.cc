// Reads back what the installer recorded for the installed package, through Windows
// Installer's and the shell's own calls: the products of an upgrade code with their
// version, publisher and icon, and the Start-menu shortcut with its target and icon.
// Prints one fact a line. Exits 1 when no product of that upgrade code is installed.
// Usage: query_product.exe {UPGRADE-CODE}
#include <windows.h>
// after windows.h
#include <msi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>

namespace {

std::wstring ProductInfo(const wchar_t* product, const wchar_t* property) {
  wchar_t value[MAX_PATH] = {};
  DWORD size = MAX_PATH;
  if (MsiGetProductInfoW(product, property, value, &size) != ERROR_SUCCESS) return L"(none)";
  return value;
}

bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Folder(int id) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, folder))) return L"";
  return folder;
}

void PrintShortcut() {
  // A per-machine package's shortcut belongs in the common Start menu. Wine's
  // installer puts it in the user's, whatever ALLUSERS says.
  std::wstring path = Folder(CSIDL_COMMON_PROGRAMS) + L"\\QOR Config.lnk";
  if (!FileExists(path)) path = Folder(CSIDL_PROGRAMS) + L"\\QOR Config.lnk";
  if (!FileExists(path)) {
    std::printf("shortcut: none\n");
    return;
  }
  std::printf("shortcut: present\n");
  CoInitialize(nullptr);
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IShellLinkW, reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
    wchar_t target[MAX_PATH] = {};
    wchar_t icon[MAX_PATH] = {};
    int iconIndex = -1;
    link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
    link->GetIconLocation(icon, MAX_PATH, &iconIndex);
    std::printf("shortcut target: %ls\n", target);
    std::printf("shortcut icon: %ls, %d\n", FileExists(icon) ? L"present" : L"missing", iconIndex);
  } else {
    std::printf("shortcut: unreadable\n");
  }
  if (file) file->Release();
  if (link) link->Release();
  CoUninitialize();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: query_product {UPGRADE-CODE}\n");
    return 2;
  }
  int products = 0;
  wchar_t product[39] = {};
  for (DWORD i = 0; MsiEnumRelatedProductsW(argv[1], 0, i, product) == ERROR_SUCCESS; ++i) {
    ++products;
    std::printf("version: %ls\n", ProductInfo(product, INSTALLPROPERTY_VERSIONSTRING).c_str());
    std::printf("publisher: %ls\n", ProductInfo(product, INSTALLPROPERTY_PUBLISHER).c_str());
    std::wstring icon = ProductInfo(product, INSTALLPROPERTY_PRODUCTICON);
    std::printf("product icon: %ls\n", FileExists(icon) ? L"present" : L"missing");
  }
  std::printf("products: %d\n", products);
  PrintShortcut();
  return products > 0 ? 0 : 1;
}
