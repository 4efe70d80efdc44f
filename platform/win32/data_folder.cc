// The service's data folder on Windows: where it lies, and that no one but the
// service and the machine's administrators can reach what is in it.

// sddl.h and shlobj.h need windows.h before them.
// clang-format off
#include "platform/service.h"
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <vector>

#include "platform/fault_injection_state.h"

using win32::Wide;

std::u16string GetServiceDataFolder(const char16_t* name) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(
          SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return u"";
  }
  std::u16string path(reinterpret_cast<const char16_t*>(folder));
  return path + u"\\" + name + u"\\";
}

namespace {

// What the folder refuses to secure: a link, a file with other names, a non-folder.
constexpr DWORD kRefused = ERROR_NOT_SUPPORTED;

class File {
 public:
  // Opens the object at `path` itself, a link rather than what it names, to set its
  // security. Others may go on reading, writing and deleting it meanwhile.
  explicit File(const std::u16string& path)
      : handle_(::CreateFileW(
            Wide(path.c_str()), FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}
  ~File() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The object's attributes; false when it cannot be opened or read.
  bool Read(BY_HANDLE_FILE_INFORMATION* info) const {
    return handle_ != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle_, info);
  }
  // Sets the owner and DACL of `sd`, taken as given: the low-level call works out no
  // inheritance and passes nothing on to entries, so no link inside is followed.
  bool SetSecurity(PSECURITY_DESCRIPTOR sd, const std::u16string& path) const {
    constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    if (!SetKernelObjectSecurity(handle_, kParts, sd)) return false;
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, kParts, &text,
                                                             nullptr)) {
      NoteSecurity(path, reinterpret_cast<const char16_t*>(text));
      LocalFree(text);
    }
    return true;
  }

 private:
  HANDLE handle_;
};

// What an entry inherits from a folder with `dacl`, as Windows gives it to a new
// one: the ACEs that reach a file (object-inherit) or a subfolder (container-inherit,
// passed on further unless no-propagate), marked inherited.
class InheritedDacl {
 public:
  InheritedDacl(PACL dacl, bool folder) : bytes_(dacl->AclSize) {  // a copy is no larger
    InitializeAcl(Acl(), dacl->AclSize, dacl->AclRevision);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      BYTE flags = ace->AceFlags, inherited = 0;  // 0: the ACE does not reach the entry
      if (!folder) {
        if (flags & OBJECT_INHERIT_ACE) inherited = INHERITED_ACE;
      } else if (flags & CONTAINER_INHERIT_ACE) {
        inherited = INHERITED_ACE;
        if (!(flags & NO_PROPAGATE_INHERIT_ACE))
          inherited |= flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      } else if ((flags & OBJECT_INHERIT_ACE) && !(flags & NO_PROPAGATE_INHERIT_ACE)) {
        // Only passes through the subfolder, to its files.
        inherited = INHERITED_ACE | INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE;
      }
      if (!inherited || !AddAce(Acl(), Acl()->AclRevision, MAXDWORD, ace, ace->AceSize)) continue;
      ACE_HEADER* added;
      if (GetAce(Acl(), Acl()->AceCount - 1, reinterpret_cast<void**>(&added)))
        added->AceFlags = inherited;
    }
  }
  PACL Acl() { return reinterpret_cast<PACL>(bytes_.data()); }

 private:
  std::vector<BYTE> bytes_;
};

// A descriptor for the folder's entries: its owner and the DACL they inherit.
class EntryDescriptor {
 public:
  EntryDescriptor(PSID owner, PACL dacl, bool folder) : dacl_(dacl, folder) {
    InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&sd_, owner, FALSE);
    SetSecurityDescriptorDacl(&sd_, TRUE, dacl_.Acl(), FALSE);
    SetSecurityDescriptorControl(&sd_, SE_DACL_AUTO_INHERITED, SE_DACL_AUTO_INHERITED);
  }
  PSECURITY_DESCRIPTOR Get() { return &sd_; }

 private:
  InheritedDacl dacl_;
  SECURITY_DESCRIPTOR sd_;
};

BOOL Fail(std::u16string* failed, const std::u16string& path, DWORD error) {
  *failed = path;
  SetLastError(error);
  return FALSE;
}

BOOL SecureFolder(const std::u16string& folder, PSECURITY_DESCRIPTOR sd, std::u16string* failed) {
  // Made with its security at once, so it never holds what the machine-wide folder
  // gives every user; an existing one is secured the same way below.
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
  if (!CreateDirectoryW(Wide(folder.c_str()), &attributes) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(failed, folder, GetLastError());
  }
  File self(folder);
  BY_HANDLE_FILE_INFORMATION info;
  if (!self.Read(&info)) return Fail(failed, folder, GetLastError());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Fail(failed, folder, kRefused);
  }
  // The folder first: from then on no one else can add, rename or remove an entry.
  if (!self.SetSecurity(sd, folder)) return Fail(failed, folder, GetLastError());

  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    return Fail(failed, folder, ERROR_INVALID_SECURITY_DESCR);
  }
  EntryDescriptor forFiles(owner, dacl, false), forFolders(owner, dacl, true);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(Wide((folder + u"*").c_str()), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return Fail(failed, folder, GetLastError());
  BOOL ok = TRUE;
  do {
    std::u16string name(reinterpret_cast<const char16_t*>(entry.cFileName));
    if (name == u"." || name == u"..") continue;
    std::u16string path = folder + name;
    File file(path);
    if (!file.Read(&info)) {
      ok = Fail(failed, path, GetLastError());
      break;
    }
    bool isFolder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // A hard link's other names lie elsewhere: securing it would change what they name.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (!isFolder && info.nNumberOfLinks > 1)) {
      ok = Fail(failed, path, kRefused);
      break;
    }
    if (!file.SetSecurity(isFolder ? forFolders.Get() : forFiles.Get(), path)) {
      ok = Fail(failed, path, GetLastError());
      break;
    }
  } while (FindNextFileW(find, &entry));
  DWORD error = GetLastError();
  FindClose(find);
  if (ok && error != ERROR_NO_MORE_FILES) return Fail(failed, folder, error);
  SetLastError(error);
  return ok;
}

}  // namespace

BOOL CreateServiceDataFolder(const std::u16string& folder, const char16_t* sddl,
                             std::u16string* failed) {
  DWORD fault;
  if (TakeDataFolderFault(&fault)) return Fail(failed, folder, fault);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (folder.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                            Wide(sddl), SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(failed, folder, folder.empty() ? ERROR_PATH_NOT_FOUND : GetLastError());
  }
  BOOL ok = SecureFolder(folder, sd, failed);
  DWORD error = GetLastError();
  LocalFree(sd);
  SetLastError(error);
  return ok;
}
