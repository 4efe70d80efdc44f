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

#include <optional>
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

// What the folder refuses to secure: a file where the folder should be.
constexpr DWORD kRefused = ERROR_NOT_SUPPORTED;
// Folders set aside in one go, at most: the name may be taken again each time.
constexpr int kMaxSetAside = 3;
// Names tried for one folder set aside: QOR.set-aside-1 and on.
constexpr int kMaxAsideNames = 100;
// Names tried for the file that tells whether owners are kept: others may have taken
// some, since every user may add files beside the folder.
constexpr int kMaxCheckNames = 10;

constexpr ULONG kFileOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
// FILE_OPEN_FOR_BACKUP_INTENT: what FILE_FLAG_BACKUP_SEMANTICS asks of CreateFileW.
constexpr ULONG kFileOpenForBackupIntent = 0x00004000;

// What securing takes; DELETE to set the object aside instead.
constexpr DWORD kSecureAccess =
    FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE;
constexpr DWORD kFolderAccess = kSecureAccess | FILE_LIST_DIRECTORY | FILE_TRAVERSE | DELETE;
// Others may go on reading, writing and deleting meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

std::u16string Number(int n) {
  std::u16string text;
  for (char digit : std::to_string(n)) text += static_cast<char16_t>(digit);
  return text;
}

// Whether the process's token holds `privilege` enabled.
bool PrivilegeEnabled(const wchar_t* privilege) {
  LUID luid;
  HANDLE token;
  if (!LookupPrivilegeValueW(nullptr, privilege, &luid) ||
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  std::vector<BYTE> bytes(size);
  bool enabled = false;
  if (size != 0 && GetTokenInformation(token, TokenPrivileges, bytes.data(), size, &size)) {
    const auto* held = reinterpret_cast<const TOKEN_PRIVILEGES*>(bytes.data());
    for (DWORD i = 0; i < held->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& each = held->Privileges[i];
      if (each.Luid.LowPart == luid.LowPart && each.Luid.HighPart == luid.HighPart)
        enabled = each.Attributes & SE_PRIVILEGE_ENABLED;
    }
  }
  CloseHandle(token);
  return enabled;
}

// A privilege of the process's token, enabled while this lives and then put back as
// it was. Administrators and SYSTEM hold the ones used here, disabled.
class EnabledPrivilege {
 public:
  explicit EnabledPrivilege(const wchar_t* privilege) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    TOKEN_PRIVILEGES wanted = {};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = sizeof previous_;
    if (!LookupPrivilegeValueW(nullptr, privilege, &wanted.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token_, FALSE, &wanted, sizeof wanted, &previous_, &size)) {
      return;
    }
    // Succeeds with ERROR_NOT_ALL_ASSIGNED when the token does not hold it.
    enabled_ = GetLastError() == ERROR_SUCCESS;
    if (!enabled_) SetLastError(ERROR_PRIVILEGE_NOT_HELD);
  }
  ~EnabledPrivilege() {
    DWORD error = GetLastError();
    if (enabled_) AdjustTokenPrivileges(token_, FALSE, &previous_, 0, nullptr, nullptr);
    if (token_ != nullptr) CloseHandle(token_);
    SetLastError(error);
  }
  EnabledPrivilege(const EnabledPrivilege&) = delete;
  EnabledPrivilege& operator=(const EnabledPrivilege&) = delete;
  bool Enabled() const { return enabled_; }

 private:
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES previous_ = {};
  bool enabled_ = false;
};

// Whether a test's InjectDeniedToAdministrators refuses `access` to the object at
// `path`, as Windows would refuse it; says so in GetLastError.
bool RefusedByInjection(const std::u16string& path, DWORD access) {
  std::optional<DenialToAdministrators> denial = InjectedDenial(path);
  bool refused = false;
  if (!denial || denial->daclSet) {
    refused = false;
  } else if (denial->ownerSet) {
    refused = (access & ~(READ_CONTROL | WRITE_DAC)) != 0;
  } else {
    refused = access != WRITE_OWNER || !denial->ownershipTakeable ||
              !PrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME);
  }
  if (refused) SetLastError(ERROR_ACCESS_DENIED);
  return refused;
}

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

  // The object at `path`. CreateFileW asks for SYNCHRONIZE and FILE_READ_ATTRIBUTES too.
  static Handle Open(const std::u16string& path, DWORD access) {
    if (RefusedByInjection(path, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES)) return Handle();
    return Handle(::CreateFileW(Wide(path.c_str()), access, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  }
  // The entry `name` of the folder `folder` (at `path`), looked up in the folder that
  // handle holds rather than by path: FILE_FLAG_OPEN_REPARSE_POINT on a path keeps only
  // its last part from being followed, and the folder's name, once checked, may be
  // renamed away through a handle its maker kept and a junction put in its place.
  // Not `synchronous`, it needs no SYNCHRONIZE, which a DACL may deny too.
  static Handle OpenIn(const Handle& folder, const std::u16string& name, const std::u16string& path,
                       DWORD access, bool synchronous = true) {
    if (RefusedByInjection(path, access)) return Handle();
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(Wide(name.c_str()));
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(char16_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder.handle_, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE handle = INVALID_HANDLE_VALUE;
    ULONG options = kFileOpenReparsePoint | kFileOpenForBackupIntent |
                    (synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0);
    NTSTATUS result = NtCreateFile(&handle, access, &attributes, &status, nullptr, 0, kShareAll,
                                   FILE_OPEN, options, nullptr, 0);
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
  // Sets the `parts` of `sd`, taken as given: the low-level call works out no
  // inheritance and passes nothing on to entries, so no link inside is followed.
  bool SetSecurity(PSECURITY_DESCRIPTOR sd, const std::u16string& path,
                   SECURITY_INFORMATION parts = kOwnerAndDacl) const {
    if (!SetKernelObjectSecurity(handle_, parts, sd)) return false;
    wchar_t* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, parts, &text,
                                                             nullptr)) {
      NoteSecurity(path, reinterpret_cast<const char16_t*>(text));
      LocalFree(text);
    }
    return true;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// An object's owner and DACL, read from the object or from a descriptor's text. A
// null DACL (which grants everyone everything) reads as a null Dacl().
class Security {
 public:
  Security() = default;
  ~Security() { LocalFree(sd_); }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  bool Read(const Handle& object) {
    DWORD error = GetSecurityInfo(object.Get(), SE_FILE_OBJECT, kOwnerAndDacl, &owner_, nullptr,
                                  &dacl_, nullptr, &sd_);
    SetLastError(error);
    return error == ERROR_SUCCESS;
  }
  bool Parse(const std::u16string& sddl) {
    BOOL present = FALSE, defaulted = FALSE;
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl.c_str()), SDDL_REVISION_1,
                                                                &sd_, nullptr) &&
           GetSecurityDescriptorOwner(sd_, &owner_, &defaulted) &&
           GetSecurityDescriptorDacl(sd_, &present, &dacl_, &defaulted);
  }
  PSID Owner() const { return owner_; }
  PACL Dacl() const { return dacl_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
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

bool TrustedOwner(PSID owner) {
  return owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                              IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

bool Grants(PACL dacl, PSID sid) {
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
        ace->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        EqualSid(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, sid)) {
      return true;
    }
  }
  return false;
}

// Whether `dacl` grants no one but whom `wanted` grants, and holds no inherited entry:
// then no one else can have added an entry, or opened one, while it was set. Denying
// entries grant nothing; entries of any other kind are taken as granting someone else.
bool GrantsOnlyAsWanted(PACL dacl, PACL wanted) {
  if (dacl == nullptr || wanted == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || (ace->AceFlags & INHERITED_ACE))
      return false;
    if (ace->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !Grants(wanted, &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)) {
      return false;
    }
  }
  return true;
}

// Whether the file system keeps the owner a new object is given, tried on a new file
// beside the folder at `path` (no separator at its end). One that keeps no security, or
// an emulator that makes it up (Wine reports every file as the user's), reports
// another: there no folder's owner says who made it. When it cannot tell, it says yes.
bool OwnersKept(const std::u16string& path, PSECURITY_DESCRIPTOR sd) {
  PSID wanted = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &wanted, &defaulted) || wanted == nullptr) return true;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
  for (int n = 1; n <= kMaxCheckNames; ++n) {
    std::u16string name = path + u".owner-check-" + Number(n);
    Handle check(CreateFileW(Wide(name.c_str()), READ_CONTROL | DELETE, 0, &attributes, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!check.Valid()) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return true;
    }
    Security given;
    return !given.Read(check) || (given.Owner() != nullptr && EqualSid(given.Owner(), wanted));
  }
  return true;
}

// Why the folder open as `folder` (at `path`, no separator at its end) is not the
// administrators' alone; nothing when it is. Any other account that could reach it
// may still hold a handle opened then, or rename it through one and put a junction at
// its name. Where the file system keeps no owner, who made it cannot be told: it is
// kept, with *ownersNotKept set.
std::optional<SetAsideReason> NotTheirs(const Handle& folder, const std::u16string& path,
                                        PSECURITY_DESCRIPTOR sd, bool* ownersNotKept) {
  Security found;
  std::u16string injected;
  bool link = false;
  bool seen = TakeDataFolderLooks(&injected, &link);
  if (seen ? !found.Parse(injected) : !found.Read(folder)) return SetAsideReason::kOwner;
  if (link) return SetAsideReason::kLink;
  if (!TrustedOwner(found.Owner())) {
    // Neither is the DACL such a system reports the one it was given.
    if (seen || OwnersKept(path, sd)) return SetAsideReason::kOwner;
    *ownersNotKept = true;
    return std::nullopt;
  }
  PACL wanted = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(sd, &present, &wanted, &defaulted);
  if (!GrantsOnlyAsWanted(found.Dacl(), wanted)) return SetAsideReason::kDacl;
  return std::nullopt;
}

// Takes the entry `name` of `folder` (at `path`) back for the administrators when its
// DACL keeps them out: its ownership with SeTakeOwnershipPrivilege, the one right that
// privilege gives, then, as its owner, the DACL of `forFile` or `forFolder`, which lets
// them in. A file with other names elsewhere is left alone (taking it would change
// them too), with *links set. False, with the reason in GetLastError, when it cannot.
bool TakeOver(const Handle& folder, const std::u16string& name, const std::u16string& path,
              PSECURITY_DESCRIPTOR forFile, PSECURITY_DESCRIPTOR forFolder, bool* links) {
  *links = false;
  EnabledPrivilege takeOwnership(SE_TAKE_OWNERSHIP_NAME);
  if (!takeOwnership.Enabled()) return false;
  Handle owning = Handle::OpenIn(folder, name, path, WRITE_OWNER, false);
  FILE_STANDARD_INFO standard;  // asks for no right
  if (!owning.Valid() ||
      !GetFileInformationByHandleEx(owning.Get(), FileStandardInfo, &standard, sizeof standard)) {
    return false;
  }
  *links = !standard.Directory && standard.NumberOfLinks > 1;
  if (*links) return false;
  PSECURITY_DESCRIPTOR sd = standard.Directory ? forFolder : forFile;
  if (!owning.SetSecurity(sd, path, OWNER_SECURITY_INFORMATION)) return false;
  Handle owned = Handle::OpenIn(folder, name, path, READ_CONTROL | WRITE_DAC, false);
  return owned.Valid() && owned.SetSecurity(sd, path, DACL_SECURITY_INFORMATION);
}

// Renames the object open as `object` (at `path`, no separator at its end) to the
// first free name of path.set-aside-N; that name in *aside.
bool SetAside(const Handle& object, const std::u16string& path, std::u16string* aside) {
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    *aside = path + u".set-aside-" + Number(n);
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

// The folder `folder`, open: made with `sd`, or found. *reason says why one found is
// not to be kept; nothing when it was made or is kept.
Handle OpenFolder(const std::u16string& folder, PSECURITY_DESCRIPTOR sd,
                  std::optional<SetAsideReason>* reason, std::u16string* failed,
                  DataFolderReport* report) {
  std::u16string path = folder.substr(0, folder.size() - 1);  // without its separator
  *reason = std::nullopt;
  // Made with its security at once, so it never holds what the machine-wide folder
  // gives every user.
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
  bool made = CreateDirectoryW(Wide(folder.c_str()), &attributes);
  if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
    Fail(failed, folder, GetLastError());
    return Handle();
  }
  Handle self = Handle::Open(folder, kFolderAccess);
  if (!made && !self.Valid() && GetLastError() == ERROR_ACCESS_DENIED) {
    // Not theirs: taken over, so that it can be set aside, and what it holds reached.
    *reason = SetAsideReason::kKeepsOut;
    size_t separator = path.find_last_of(u'\\');
    Handle parent = separator == std::u16string::npos
                        ? Handle()
                        : Handle::Open(path.substr(0, separator), FILE_TRAVERSE);
    bool links = false;
    if (parent.Valid() && TakeOver(parent, path.substr(separator + 1), folder, sd, sd, &links)) {
      self = Handle::Open(folder, kFolderAccess);
    } else {
      self = Handle::Open(folder, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    }
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!self.Read(&info)) {
    Fail(failed, folder, GetLastError());
    return Handle();
  }
  if (made || *reason) return self;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *reason = SetAsideReason::kLink;
  } else {
    *reason = NotTheirs(self, path, sd, &report->ownersNotKept);
  }
  if (!*reason && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    Fail(failed, folder, kRefused);
    return Handle();
  }
  return self;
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

// Gives the folder open as `self` the descriptor `sd`, and each of its entries what it
// would inherit. Sets *reason when it holds what it may not secure, or what keeps the
// administrators out and cannot be taken over: then the folder is to be set aside.
BOOL SecureEntries(const Handle& self, const std::u16string& folder, PSECURITY_DESCRIPTOR sd,
                   std::optional<SetAsideReason>* reason, std::u16string* failed) {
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
    // A link, or a file whose other names lie elsewhere: securing it would change what
    // they name.
    if (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      *reason = SetAsideReason::kHoldsLinks;
      return false;
    }
    Handle file = Handle::OpenIn(self, name, path, kSecureAccess);
    if (!file.Valid() && GetLastError() == ERROR_ACCESS_DENIED) {
      bool links = false;
      if (!TakeOver(self, name, path, forFiles.Get(), forFolders.Get(), &links)) {
        *reason = links ? SetAsideReason::kHoldsLinks : SetAsideReason::kKeepsOut;
        return false;
      }
      file = Handle::OpenIn(self, name, path, kSecureAccess);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.Read(&info)) {
      ok = Fail(failed, path, GetLastError());
      return false;
    }
    bool isFolder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (!isFolder && info.nNumberOfLinks > 1)) {
      *reason = SetAsideReason::kHoldsLinks;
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

// Makes or keeps the folder, and secures it with what it holds; a folder found that is
// not to be kept is set aside and a new one made, a few times at most.
BOOL SecureFolder(const std::u16string& folder, PSECURITY_DESCRIPTOR sd, std::u16string* failed,
                  DataFolderReport* report) {
  std::u16string path = folder.substr(0, folder.size() - 1);
  for (int round = 0;; ++round) {
    std::optional<SetAsideReason> reason;
    Handle self = OpenFolder(folder, sd, &reason, failed, report);
    if (!self.Valid()) return FALSE;
    if (!reason && !SecureEntries(self, folder, sd, &reason, failed)) return FALSE;
    if (!reason) return TRUE;
    std::u16string aside;
    if (round == kMaxSetAside) return Fail(failed, folder, ERROR_ALREADY_EXISTS);
    if (!SetAside(self, path, &aside)) return Fail(failed, folder, GetLastError());
    report->setAside.push_back({aside, *reason});
  }
}

}  // namespace

BOOL CreateServiceDataFolder(const std::u16string& folder, const char16_t* sddl,
                             std::u16string* failed, DataFolderReport* report) {
  DWORD fault;
  if (TakeDataFolderFault(&fault)) return Fail(failed, folder, fault);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (folder.size() < 2 || !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                               Wide(sddl), SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(failed, folder, folder.size() < 2 ? ERROR_PATH_NOT_FOUND : GetLastError());
  }
  BOOL ok = SecureFolder(folder, sd, failed, report);
  DWORD error = GetLastError();
  LocalFree(sd);
  SetLastError(error);
  return ok;
}
