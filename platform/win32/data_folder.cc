// The service's data folder on Windows: where it lies, and that no one but the
// service and the machine's administrators can reach what is in it.

// aclapi.h, sddl.h, shlobj.h and winternl.h need windows.h before them.
// clang-format off
#include "platform/service.h"
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <winternl.h>
// clang-format on

#include <string>
#include <utility>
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
// Folders set aside in one go, at most: the name may be taken again each time.
constexpr int kMaxSetAside = 3;
// Names tried for one folder set aside: QOR.set-aside-1 and on.
constexpr int kMaxAsideNames = 100;

constexpr ULONG kFileOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
// FILE_OPEN_FOR_BACKUP_INTENT: what FILE_FLAG_BACKUP_SEMANTICS asks of CreateFileW.
constexpr ULONG kFileOpenForBackupIntent = 0x00004000;

// What securing takes; DELETE to set the object aside instead.
constexpr DWORD kSecureAccess =
    FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE;
constexpr DWORD kFolderAccess = kSecureAccess | FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE;
// Others may go on reading, writing and deleting meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An open file or folder: the object itself, a link rather than what it names.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (Valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }

  // The object at `path`.
  static Handle Open(const std::u16string& path, DWORD access) {
    return Handle(::CreateFileW(Wide(path.c_str()), access, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  }
  // The entry `name` of the folder `folder`, looked up in the folder that handle holds
  // rather than by path: FILE_FLAG_OPEN_REPARSE_POINT on a path keeps only its last
  // part from being followed, and the folder's name, once checked, may be renamed
  // away through a handle its maker kept and a junction put in its place.
  static Handle OpenIn(const Handle& folder, const std::u16string& name, DWORD access) {
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(Wide(name.c_str()));
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(char16_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder.handle_, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS result = NtCreateFile(
        &handle, access, &attributes, &status, nullptr, 0, kShareAll, FILE_OPEN,
        kFileOpenReparsePoint | kFileOpenForBackupIntent | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
        0);
    if (!NT_SUCCESS(result)) {
      SetLastError(RtlNtStatusToDosError(result));
      return Handle();
    }
    return Handle(handle);
  }

  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }

  // The object's attributes; false when it cannot be opened or read.
  bool Read(BY_HANDLE_FILE_INFORMATION* info) const {
    return Valid() && GetFileInformationByHandle(handle_, info);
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
  HANDLE handle_ = INVALID_HANDLE_VALUE;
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

// The user of this process's token; empty when it cannot be read.
std::vector<BYTE> ProcessUser() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

// Whether the folder is one the machine's administrators made: owned by SYSTEM, by
// the Administrators, or by the account that runs this, an administrator too since it
// got past the service manager. Any other account that made it may still hold a handle
// opened under its old DACL, or rename it through one and put a junction at its name.
bool MadeByAdministrators(const Handle& folder) {
  std::u16string injectedOwner;
  bool link = false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (TakeDataFolderLooks(&injectedOwner, &link)) {
    if (link) return false;
    if (!ConvertStringSidToSidW(Wide(injectedOwner.c_str()), &owner)) return false;
    sd = owner;  // freed below the same way
  } else if (GetSecurityInfo(folder.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                             nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<BYTE> user = ProcessUser();
  bool trusted =
      owner != nullptr &&
      (IsWellKnownSid(owner, WinLocalSystemSid) ||
       IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
       (!user.empty() && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)));
  LocalFree(sd);
  return trusted;
}

// Renames the object open as `object` (at `path`, no separator at its end) to the
// first free name of path.set-aside-N; that name in *aside.
bool SetAside(const Handle& object, const std::u16string& path, std::u16string* aside) {
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    *aside = path + u".set-aside-";
    for (char digit : std::to_string(n)) *aside += static_cast<char16_t>(digit);
    std::vector<BYTE> bytes(sizeof(FILE_RENAME_INFO) + aside->size() * sizeof(char16_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(aside->size() * sizeof(char16_t));
    aside->copy(reinterpret_cast<char16_t*>(rename->FileName), aside->size());
    if (SetFileInformationByHandle(object.Get(), FileRenameInfo, rename,
                                   static_cast<DWORD>(bytes.size()))) {
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

// The folder, open, made with `sd` or found and made by the administrators; what else
// was found there is set aside first.
Handle OpenFolder(const std::u16string& folder, PSECURITY_DESCRIPTOR sd, std::u16string* failed,
                  std::vector<std::u16string>* setAside) {
  std::u16string path = folder.substr(0, folder.size() - 1);  // without its separator
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
  for (int round = 0; round <= kMaxSetAside; ++round) {
    // Made with its security at once, so it never holds what the machine-wide folder
    // gives every user.
    bool made = CreateDirectoryW(Wide(folder.c_str()), &attributes);
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
      Fail(failed, folder, GetLastError());
      return Handle();
    }
    Handle self = Handle::Open(folder, kFolderAccess);
    bool keptOut = !self.Valid() && GetLastError() == ERROR_ACCESS_DENIED;
    // One that keeps the administrators out is not theirs either.
    if (keptOut) self = Handle::Open(folder, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    BY_HANDLE_FILE_INFORMATION info;
    if (!self.Read(&info)) {
      Fail(failed, folder, GetLastError());
      return Handle();
    }
    bool theirs = made || (!keptOut && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                           MadeByAdministrators(self));
    if (theirs) {
      if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Fail(failed, folder, kRefused);
        return Handle();
      }
      return self;
    }
    std::u16string aside;
    if (round == kMaxSetAside || !SetAside(self, path, &aside)) {
      Fail(failed, folder, round == kMaxSetAside ? ERROR_ALREADY_EXISTS : GetLastError());
      return Handle();
    }
    setAside->push_back(aside);
  }
  return Handle();
}

// Each entry of the folder open as `self`, read through that handle; false, with the
// reason in GetLastError, when the listing fails.
template <typename Visit>
bool ForEachEntry(const Handle& self, Visit visit) {
  alignas(8) BYTE buffer[16384];
  FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(self.Get(), next, buffer, sizeof buffer)) {
    next = FileIdBothDirectoryInfo;
    for (BYTE* at = buffer;;) {
      auto* entry = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(at);
      std::u16string name(reinterpret_cast<const char16_t*>(entry->FileName),
                          entry->FileNameLength / sizeof(char16_t));
      if (name != u"." && name != u".." && !visit(name, entry->FileAttributes)) return true;
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  return GetLastError() == ERROR_NO_MORE_FILES;
}

BOOL SecureFolder(const std::u16string& folder, PSECURITY_DESCRIPTOR sd, std::u16string* failed,
                  std::vector<std::u16string>* setAside) {
  Handle self = OpenFolder(folder, sd, failed, setAside);
  if (!self.Valid()) return FALSE;
  // The folder first: from then on no one else can add, rename or remove an entry.
  if (!self.SetSecurity(sd, folder)) return Fail(failed, folder, GetLastError());
  DataFolderSecured();

  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    return Fail(failed, folder, ERROR_INVALID_SECURITY_DESCR);
  }
  EntryDescriptor forFiles(owner, dacl, false), forFolders(owner, dacl, true);
  BOOL ok = TRUE;
  bool listed = ForEachEntry(self, [&](const std::u16string& name, DWORD listedAttributes) {
    std::u16string path = folder + name;
    Handle file = Handle::OpenIn(self, name, kSecureAccess);
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.Read(&info)) {
      ok = Fail(failed, path, GetLastError());
      return false;
    }
    bool isFolder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // A hard link's other names lie elsewhere: securing it would change what they name.
    if (((info.dwFileAttributes | listedAttributes) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (!isFolder && info.nNumberOfLinks > 1)) {
      ok = Fail(failed, path, kRefused);
      return false;
    }
    if (!file.SetSecurity(isFolder ? forFolders.Get() : forFiles.Get(), path)) {
      ok = Fail(failed, path, GetLastError());
      return false;
    }
    return true;
  });
  if (!listed) return Fail(failed, folder, GetLastError());
  return ok;
}

}  // namespace

BOOL CreateServiceDataFolder(const std::u16string& folder, const char16_t* sddl,
                             std::u16string* failed, std::vector<std::u16string>* setAside) {
  DWORD fault;
  if (TakeDataFolderFault(&fault)) return Fail(failed, folder, fault);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (folder.size() < 2 || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                               Wide(sddl), SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(failed, folder, folder.size() < 2 ? ERROR_PATH_NOT_FOUND : GetLastError());
  }
  BOOL ok = SecureFolder(folder, sd, failed, setAside);
  DWORD error = GetLastError();
  LocalFree(sd);
  SetLastError(error);
  return ok;
}
