// The data folder's security on Windows, entry by entry. Wine keeps no DACL to be
// read back, so the descriptors are read from the notes the layer takes as it sets
// them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/service.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Exercises each way an ACE reaches an entry: object- and container-inherit, one that
// only passes through subfolders to their files, and one that stops at them.
constexpr char16_t kFolderSddl[] =
    u"O:BAD:P(A;OICI;FA;;;BA)(A;OI;FR;;;WD)(A;CINP;FX;;;SY)(A;CI;0x1301bf;;;BU)";
constexpr char16_t kFileSddl[] = u"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FR;;;WD)";
constexpr char16_t kSubfolderSddl[] =
    u"O:BAD:AI(A;OICIID;FA;;;BA)(A;OIIOID;FR;;;WD)(A;ID;FX;;;SY)(A;CIID;0x1301bf;;;BU)";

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
  BOOL Secure(std::u16string* failed) {
    return CreateServiceDataFolder(Folder(), kFolderSddl, failed, &setAside);
  }
  static void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path temp, folder;
  std::vector<std::u16string> setAside;
};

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

// What an earlier install or another account left in the folder gets the folder's
// owner and what it would inherit; what lies deeper is not entered.
TEST_F(DataFolderTest, EntriesGetTheInheritedDescriptor) {
  fs::create_directories(folder / "sub");
  Touch(folder / "vovEdavidu.db");
  Touch(folder / "sub" / "deeper.txt");
  std::u16string failed;
  ASSERT_TRUE(Secure(&failed));
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0].sddl, kFolderSddl);  // the folder first, before its entries
  for (size_t i = 1; i < given.size(); ++i) {
    bool isFile = given[i].path == Folder() + u"vovEdavidu.db";
    EXPECT_TRUE(isFile || given[i].path == Folder() + u"sub");
    EXPECT_EQ(given[i].sddl, isFile ? kFileSddl : kSubfolderSddl);
  }
}

// A file with another name elsewhere, or a file where the folder should be: securing
// it would change something outside the folder, or hide nothing.
TEST_F(DataFolderTest, HardLinkOrFileInItsPlaceIsRefused) {
  fs::create_directories(folder);
  Touch(temp / "elsewhere.txt");
  fs::create_hard_link(temp / "elsewhere.txt", folder / "vovEdavidu.db-journal");
  std::u16string failed;
  EXPECT_FALSE(Secure(&failed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(failed, Folder() + u"vovEdavidu.db-journal");
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_EQ(given.size(), 1u);  // the folder is closed to others all the same
  EXPECT_EQ(given[0].path, Folder());

  // The folder's name, ending in a separator, names no file: opening it fails.
  fs::remove_all(folder);
  Touch(folder);
  ClearInjectedFaults();
  EXPECT_FALSE(Secure(&failed));
  EXPECT_EQ(failed, Folder());
  EXPECT_TRUE(GivenToInstall().security.empty());
}

// A folder whose maker may still hold a handle to it, or rename it through one, is
// moved out of the way whole, and a new one made; one the administrators made is
// kept with what it holds.
TEST_F(DataFolderTest, FolderOfAnotherAccountOrALinkIsSetAside) {
  struct Case {
    const char16_t* owner;
    bool link;
    bool setAside;
  } cases[] = {
      {u"S-1-5-21-1004336348-1177238915-682003330-1001", false, true},  // a local user
      {u"S-1-5-32-544", true, true},                                    // a link, whoever made it
      {u"S-1-5-18", false, false},                                      // SYSTEM
      {u"S-1-5-32-544", false, false},                                  // Administrators
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "owner " << fs::path(c.owner).string() << ", link " << c.link);
    fs::remove_all(temp);
    fs::create_directories(folder);
    fs::create_directories(temp / "QOR.set-aside-1");  // one set aside before
    Touch(folder / "vovEdavidu.db");
    ClearInjectedFaults();
    setAside.clear();
    InjectDataFolderLooks(c.owner, c.link);
    std::u16string failed;
    ASSERT_TRUE(Secure(&failed));
    std::vector<GivenSecurity> given = GivenToInstall().security;
    ASSERT_FALSE(given.empty());
    EXPECT_EQ(given[0].path, Folder());
    EXPECT_EQ(given[0].sddl, kFolderSddl);
    if (c.setAside) {
      fs::path aside = temp / "QOR.set-aside-2";
      EXPECT_EQ(setAside, std::vector<std::u16string>{aside.u16string()});
      EXPECT_TRUE(fs::exists(aside / "vovEdavidu.db"));  // kept for the administrator
      EXPECT_TRUE(fs::is_empty(folder));
      EXPECT_EQ(given.size(), 1u);  // nothing of the old one secured
    } else {
      EXPECT_TRUE(setAside.empty());
      EXPECT_TRUE(fs::exists(folder / "vovEdavidu.db"));
      EXPECT_EQ(given.size(), 2u);
    }
  }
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
  if (!secured) EXPECT_EQ(failed, Folder() + u"vovEdavidu.db");
}

}  // namespace
