// The data folder's security on Windows, entry by entry. Wine keeps no owner or DACL
// to be read back (it reports every file as the user's, with a DACL made up from its
// Unix mode), so the descriptors set are read from the notes the layer takes as it
// sets them, and a folder's looks, or a DACL that keeps the administrators out, are
// injected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/service.h"
#include "tests/temp_dir.h"

// sddl.h needs windows.h, which platform/service.h brings, before it.
#include <sddl.h>

namespace {

namespace fs = std::filesystem;

// Exercises each way an ACE reaches an entry: object- and container-inherit, one that
// only passes through subfolders to their files, and one that stops at them.
constexpr char16_t kFolderSddl[] =
    u"O:BAD:P(A;OICI;FA;;;BA)(A;OI;FR;;;WD)(A;CINP;FX;;;SY)(A;CI;0x1301bf;;;BU)";
constexpr char16_t kFileSddl[] = u"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FR;;;WD)";
constexpr char16_t kSubfolderSddl[] =
    u"O:BAD:AI(A;OICIID;FA;;;BA)(A;OIIOID;FR;;;WD)(A;ID;FX;;;SY)(A;CIID;0x1301bf;;;BU)";
// What -install gives the folder: SYSTEM, the Administrators and a service.
constexpr char16_t kPrivateSddl[] =
    u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-5-80-1-2-3-4-5)";
constexpr char16_t kPrivateFileSddl[] =
    u"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1301bf;;;S-1-5-80-1-2-3-4-5)";

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInjectedFaults();
    temp = qor::test::MakeTempDir("qor-data-");
    folder = temp / "QOR";
  }
  void TearDown() override {
    fs::remove_all(temp);
    ClearInjectedFaults();
  }
  // The folder as GetServiceDataFolder gives it: ending in a separator.
  std::u16string Folder() const { return folder.u16string() + u"\\"; }
  BOOL Secure(std::u16string* failed, const char16_t* sddl = kFolderSddl) {
    return CreateServiceDataFolder(Folder(), sddl, failed, &report);
  }
  static void Touch(const fs::path& path) { std::ofstream(path) << "x"; }
  // A folder with the notes in it, no fault injected; an earlier folder set aside has
  // taken the first name.
  void FolderWithNotes() {
    fs::remove_all(temp);
    fs::create_directories(folder);
    fs::create_directories(temp / "QOR.set-aside-1");
    Touch(folder / "vovEdavidu.db");
    ClearInjectedFaults();
    report = {};
  }
  // Secures FolderWithNotes as found with `looks` (a descriptor's text, or a link).
  BOOL SecureFound(const std::u16string& looks, bool link, std::u16string* failed) {
    FolderWithNotes();
    InjectDataFolderLooks(looks, link);
    return Secure(failed, kPrivateSddl);
  }
  // Whether the notes were moved aside whole, as the one folder set aside for
  // `reason`, and a new, empty folder made with the descriptor.
  void ExpectSetAside(SetAsideReason reason) {
    fs::path aside = temp / "QOR.set-aside-2";
    ASSERT_EQ(report.setAside.size(), 1u);
    EXPECT_EQ(report.setAside[0].path, aside.u16string());
    EXPECT_EQ(report.setAside[0].reason, reason);
    EXPECT_TRUE(fs::exists(aside / "vovEdavidu.db"));  // kept for the administrator
    EXPECT_TRUE(fs::is_empty(folder));
    std::vector<GivenSecurity> given = GivenToInstall().security;
    ASSERT_FALSE(given.empty());
    EXPECT_EQ(given.back().path, Folder());
    EXPECT_EQ(given.back().sddl, kPrivateSddl);
  }

  fs::path temp, folder;
  DataFolderReport report;
};

// The user of this process's token, in its text form: an administrator's own SID
// when an administrator runs this.
std::u16string ProcessUser() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return u"";
  alignas(8) BYTE buffer[256];
  DWORD size = 0;
  std::u16string text;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    text = reinterpret_cast<const char16_t*>(sid);
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

bool TakeOwnershipEnabled() {
  LUID luid;
  PRIVILEGE_SET set = {1, PRIVILEGE_SET_ALL_NECESSARY, {{{}, 0}}};
  HANDLE process, token;
  BOOL enabled = FALSE;
  if (LookupPrivilegeValueW(nullptr, SE_TAKE_OWNERSHIP_NAME, &luid) &&
      OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &process)) {
    if (DuplicateToken(process, SecurityImpersonation, &token)) {
      set.Privilege[0].Luid = luid;
      PrivilegeCheck(token, &set, &enabled);
      CloseHandle(token);
    }
    CloseHandle(process);
  }
  return enabled;
}

TEST_F(DataFolderTest, MissingFolderIsMadeWithTheDescriptor) {
  std::u16string failed;
  ASSERT_TRUE(Secure(&failed));
  EXPECT_TRUE(fs::is_directory(folder));
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].path, Folder());
  EXPECT_EQ(given[0].sddl, kFolderSddl);

  // Its parent missing, it is not made.
  folder = temp / "missing" / "QOR";
  EXPECT_FALSE(Secure(&failed));
  EXPECT_EQ(failed, Folder());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// What an earlier install left in the folder gets the folder's owner and what it
// would inherit; what lies deeper is not entered. (Wine keeps no owners, which the
// layer finds out: there the folder found is kept as it is.)
TEST_F(DataFolderTest, EntriesGetTheInheritedDescriptor) {
  fs::create_directories(folder / "sub");
  Touch(folder / "vovEdavidu.db");
  Touch(folder / "sub" / "deeper.txt");
  std::u16string failed;
  ASSERT_TRUE(Secure(&failed));
  EXPECT_TRUE(report.setAside.empty());
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0].sddl, kFolderSddl);  // the folder first, before its entries
  for (size_t i = 1; i < given.size(); ++i) {
    bool isFile = given[i].path == Folder() + u"vovEdavidu.db";
    EXPECT_TRUE(isFile || given[i].path == Folder() + u"sub");
    EXPECT_EQ(given[i].sddl, isFile ? kFileSddl : kSubfolderSddl);
  }
}

// A folder kept only when the administrators alone could reach it: owned by SYSTEM or
// the Administrators, its DACL granting no one but whom the descriptor grants, with
// nothing inherited. Whoever else could make it, or add to it, may hold handles to
// what it holds (a database planted there, open for reading and writing), or rename
// it through one: it is moved out of the way whole, and a new one made.
TEST_F(DataFolderTest, FolderOthersCouldReachIsSetAside) {
  std::u16string user = ProcessUser();
  ASSERT_FALSE(user.empty());
  const std::u16string kPrivateDacl =
      u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-5-80-1-2-3-4-5)";
  struct Case {
    std::u16string looks;
    bool link;
    std::optional<SetAsideReason> setAside;
  } cases[] = {
      {u"O:S-1-5-21-1004336348-1177238915-682003330-1001" + kPrivateDacl, false,
       SetAsideReason::kOwner},                                      // a local user
      {u"O:" + user + kPrivateDacl, false, SetAsideReason::kOwner},  // the installer's own
      {u"O:BA" + kPrivateDacl, true, SetAsideReason::kLink},         // whoever made it
      {u"O:SY" + kPrivateDacl, false, std::nullopt},
      {u"O:BA" + kPrivateDacl, false, std::nullopt},
      {u"O:BA" + kPrivateDacl + u"(D;OICI;FA;;;AN)", false, std::nullopt},  // denies grant none
      {u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, std::nullopt},    // fewer still
      // Made by an administrator in ProgramData, inheriting that Users may add files.
      {u"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;CIID;0x116;;;BU)", false,
       SetAsideReason::kDacl},
      {u"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", false,
       SetAsideReason::kDacl},  // what it inherits today may grow
      {u"O:BA" + kPrivateDacl + u"(A;OICI;0x1301bf;;;BU)", false, SetAsideReason::kDacl},
      {u"O:BA", false, SetAsideReason::kDacl},  // no DACL: everyone, everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << fs::path(c.looks).string() << ", link " << c.link);
    std::u16string failed;
    ASSERT_TRUE(SecureFound(c.looks, c.link, &failed));
    EXPECT_FALSE(report.ownersNotKept);
    if (c.setAside) {
      ExpectSetAside(*c.setAside);
      EXPECT_EQ(GivenToInstall().security.size(), 1u);  // nothing of the old one secured
    } else {
      EXPECT_TRUE(report.setAside.empty());
      EXPECT_TRUE(fs::exists(folder / "vovEdavidu.db"));
      std::vector<GivenSecurity> given = GivenToInstall().security;
      ASSERT_EQ(given.size(), 2u);
      EXPECT_EQ(given[1].sddl, kPrivateFileSddl);
    }
  }
}

// An entry whose DACL denies the administrators everything is taken back: its
// ownership with SeTakeOwnershipPrivilege, then, as its owner, its DACL, then the
// whole descriptor as for any entry; the privilege is put back afterwards. Where the
// ownership cannot be taken, the folder is set aside with the entry.
TEST_F(DataFolderTest, EntryThatKeepsTheAdministratorsOutIsTakenBack) {
  for (bool takeable : {true, false}) {
    SCOPED_TRACE(testing::Message() << "ownership takeable " << takeable);
    FolderWithNotes();
    std::u16string entry = Folder() + u"vovEdavidu.db";
    InjectDeniedToAdministrators(entry, takeable);
    InjectDataFolderLooks(kPrivateSddl, false);
    std::u16string failed;
    ASSERT_TRUE(Secure(&failed, kPrivateSddl));
    EXPECT_FALSE(TakeOwnershipEnabled());
    if (!takeable) {
      ExpectSetAside(SetAsideReason::kKeepsOut);
      continue;
    }
    EXPECT_TRUE(report.setAside.empty());
    std::vector<GivenSecurity> given = GivenToInstall().security;
    std::vector<GivenSecurity> expected = {
        {Folder(), kPrivateSddl},
        {entry, u"O:BA"},
        {entry, u"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1301bf;;;S-1-5-80-1-2-3-4-5)"},
        {entry, kPrivateFileSddl},
    };
    ASSERT_EQ(given.size(), expected.size());
    for (size_t i = 0; i < given.size(); ++i) {
      EXPECT_EQ(given[i].path, expected[i].path);
      EXPECT_EQ(given[i].sddl, expected[i].sddl);
    }
  }
}

// A folder that keeps the administrators out is not theirs: taken over, so that it
// can be renamed and what it holds reached, and set aside.
TEST_F(DataFolderTest, FolderThatKeepsTheAdministratorsOutIsTakenOverAndSetAside) {
  fs::create_directories(folder);
  fs::create_directories(temp / "QOR.set-aside-1");
  Touch(folder / "vovEdavidu.db");
  InjectDeniedToAdministrators(Folder());
  std::u16string failed;
  ASSERT_TRUE(Secure(&failed, kPrivateSddl));
  ExpectSetAside(SetAsideReason::kKeepsOut);
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0].sddl, u"O:BA");
  EXPECT_EQ(given[1].sddl,
            u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-5-80-1-2-3-4-5)");
}

// A file with another name elsewhere: securing it would change what that name names,
// so the folder holding it is set aside. A file where the folder should be hides
// nothing: refused.
TEST_F(DataFolderTest, FolderHoldingAHardLinkIsSetAsideAndAFileInItsPlaceRefused) {
  fs::create_directories(folder);
  fs::create_directories(temp / "QOR.set-aside-1");
  Touch(folder / "vovEdavidu.db");
  Touch(temp / "elsewhere.txt");
  fs::create_hard_link(temp / "elsewhere.txt", folder / "vovEdavidu.db-journal");
  InjectDataFolderLooks(kPrivateSddl, false);
  std::u16string failed;
  ASSERT_TRUE(Secure(&failed, kPrivateSddl));
  ExpectSetAside(SetAsideReason::kHoldsLinks);
  EXPECT_TRUE(fs::exists(temp / "QOR.set-aside-2" / "vovEdavidu.db-journal"));
  std::vector<GivenSecurity> given = GivenToInstall().security;
  for (const GivenSecurity& each : given) {
    EXPECT_NE(each.path, Folder() + u"vovEdavidu.db-journal");
  }

  // The folder's name, ending in a separator, names no file: opening it fails.
  fs::remove_all(folder);
  Touch(folder);
  ClearInjectedFaults();
  EXPECT_FALSE(Secure(&failed));
  EXPECT_EQ(failed, Folder());
  EXPECT_TRUE(GivenToInstall().security.empty());
}

// Once the folder is checked, its name may lead elsewhere: renamed through a handle
// its maker kept, with a junction put in its place. Its entries are found through the
// handle of the folder that was checked, so what now bears the name is not touched.
// (Wine makes no junction, so another folder at the name stands for it; and Wine
// cannot use an entry opened through a folder renamed meanwhile, so there the entry
// is refused rather than secured.)
TEST_F(DataFolderTest, WhatTakesTheFoldersNameIsNotTouched) {
  fs::create_directories(folder);
  Touch(folder / "vovEdavidu.db");
  WhenDataFolderSecured([this] {
    fs::rename(folder, temp / "moved");
    fs::create_directories(folder);
    Touch(folder / "elsewhere.txt");
  });
  std::u16string failed;
  bool secured = Secure(&failed);
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given[0].path, Folder());
  EXPECT_EQ(given.size(), secured ? 2u : 1u);
  for (size_t i = 1; i < given.size(); ++i) {
    EXPECT_EQ(given[i].path, Folder() + u"vovEdavidu.db");
    EXPECT_EQ(given[i].sddl, kFileSddl);
  }
  if (!secured) {
    EXPECT_EQ(failed, Folder() + u"vovEdavidu.db");
  }
}

}  // namespace
