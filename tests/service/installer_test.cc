// What -install asks the service manager and the data folder to keep.
#include "service/installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/service.h"
#include "service/service_host.h"
#include "tests/temp_dir.h"

namespace {

constexpr char16_t kProgram[] = u"/opt/qor/qor-service";
constexpr char16_t kSid[] = u"S-1-5-80-569341485-3152197839-4291418040-2907479540-3703347362";

// Registers with a service manager over a folder of its own where the manager takes
// one (the Linux layer's units). Windows knows only the machine's database and refuses
// any other name: there the test registers with the machine's manager (under ctest,
// that of Wine's throw-away prefix), which wants an administrator, and removes the
// service again.
class RegisterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearInjectedFaults();
    folder = qor::test::MakeTempDir("qor-register-");
    database = folder.u16string();
    if (SC_HANDLE own = OpenSCManagerW(nullptr, database.c_str(), SC_MANAGER_ALL_ACCESS)) {
      CloseServiceHandle(own);
      return;
    }
    database.clear();
    SC_HANDLE machine = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (machine == nullptr) GTEST_SKIP() << "the service manager wants an administrator";
    SC_HANDLE existing = OpenServiceW(machine, kServiceName, SERVICE_ALL_ACCESS);
    if (existing) CloseServiceHandle(existing);
    CloseServiceHandle(machine);
    if (existing) GTEST_SKIP() << "an installed service is not touched";
    installedOnMachine = true;
  }
  void TearDown() override {
    if (installedOnMachine) UninstallService();
    std::filesystem::remove_all(folder);
    ClearInjectedFaults();
  }
  const char16_t* Database() const { return database.empty() ? nullptr : database.c_str(); }
  Registration Register() { return RegisterService(kProgram, Database()); }
  // Whether the service is registered; `remove` deletes it when it is.
  bool Registered(bool remove = false) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, Database(), SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS) : nullptr;
    if (service && remove) DeleteService(service);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return service != nullptr;
  }
  void Unregister() { Registered(true); }
  ServiceConfig ReadBack() {
    ServiceConfig config;
    SC_HANDLE manager = OpenSCManagerW(nullptr, Database(), SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service =
        manager ? OpenServiceW(manager, kServiceName, SERVICE_QUERY_CONFIG) : nullptr;
    EXPECT_TRUE(service && ReadServiceConfig(service, &config));
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return config;
  }

  std::filesystem::path folder;
  std::u16string database;
  bool installedOnMachine = false;
};

TEST_F(RegisterServiceTest, NewServiceGetsThreeRestartsAfterTenSeconds) {
  ASSERT_EQ(Register(), Registration::kCreated);
  std::optional<GivenFailureActions> given = GivenToInstall().failureActions;
  ASSERT_TRUE(given);
  EXPECT_EQ(given->resetPeriod, 10u);
  EXPECT_FALSE(given->rebootMessage);
  EXPECT_FALSE(given->command);
  ASSERT_EQ(given->actions.size(), 3u);
  for (const SC_ACTION& action : given->actions) {
    EXPECT_EQ(action.Type, SC_ACTION_RESTART);
    EXPECT_EQ(action.Delay, 10000u);
  }

  // The service exists now: CreateServiceW fails, and nothing else is asked.
  ClearInjectedFaults();
  EXPECT_EQ(Register(), Registration::kExists);
  GivenInstallation again = GivenToInstall();
  EXPECT_FALSE(again.failureActions);
  EXPECT_FALSE(again.sidType);
  EXPECT_FALSE(again.requiredPrivileges);
}

// A service of that name counts as installed only when it is the one -install makes;
// another is left as it is, and the folder is not made for it. systemd keeps units for
// the administrator to edit, and its layer reads nothing back to check.
TEST_F(RegisterServiceTest, ExistingServiceOfAnotherProgramIsLeftAndRefused) {
  ASSERT_EQ(Register(), Registration::kCreated);
  ServiceConfig config = ReadBack();
  if (!config.binaryPath) GTEST_SKIP() << "the service manager reports no registration";
  EXPECT_EQ(*config.binaryPath, u"\"" + std::u16string(kProgram) + u"\"");
  EXPECT_EQ(Register(), Registration::kExists);

  ClearInjectedFaults();
  std::u16string data = (folder / "QOR").u16string() + char16_t(folder.preferred_separator);
  EXPECT_FALSE(InstallService(u"/opt/other/qor-service", Database(), data));
  EXPECT_EQ(ReadBack().binaryPath, config.binaryPath);
  EXPECT_FALSE(GivenToInstall().failureActions);  // nothing set on the one there
  EXPECT_TRUE(GivenToInstall().security.empty());
}

// A registration of this program that was changed (by hand, or made by an older
// version) is adopted and set as -install sets it: an upgrade takes over the older
// version's registration rather than unregister it.
TEST_F(RegisterServiceTest, ExistingServiceOfThisProgramIsAdopted) {
  ASSERT_EQ(Register(), Registration::kCreated);
  ServiceConfig made = ReadBack();
  if (!made.binaryPath) GTEST_SKIP() << "the service manager reports no registration";
  SC_HANDLE manager = OpenSCManagerW(nullptr, Database(), SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_CHANGE_CONFIG);
  ASSERT_TRUE(service);
  EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, u"Changed by hand"));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ASSERT_EQ(ReadBack().startType, SERVICE_DEMAND_START);

  EXPECT_EQ(Register(), Registration::kExists);
  ServiceConfig adopted = ReadBack();
  EXPECT_EQ(adopted.startType, made.startType);
  EXPECT_EQ(adopted.displayName, made.displayName);
  EXPECT_EQ(adopted.binaryPath, made.binaryPath);
  EXPECT_EQ(adopted.account, made.account);
}

TEST_F(RegisterServiceTest, NewServiceRunsAsItsVirtualAccountWithOnePrivilege) {
  ASSERT_EQ(Register(), Registration::kCreated);
  GivenInstallation given = GivenToInstall();
  EXPECT_TRUE(given.createServiceCalled);
  EXPECT_EQ(given.account, u"NT SERVICE\\vezevuraduvi");
  EXPECT_FALSE(given.password);
  EXPECT_EQ(given.sidType, SERVICE_SID_TYPE_UNRESTRICTED);
  EXPECT_EQ(given.requiredPrivileges, std::vector<std::u16string>{u"SeChangeNotifyPrivilege"});
}

// A service whose token could not be narrowed, or whose SID the folder could not
// name, is not left behind. A manager that knows no such setting at all (an
// emulator) could not narrow the token either way: there the service stays.
TEST_F(RegisterServiceTest, AccountSettingTheManagerRefusesRemovesTheService) {
  struct Case {
    DWORD level;
    DWORD error;
    Registration result;
  } cases[] = {
      {SERVICE_CONFIG_SERVICE_SID_INFO, ERROR_INVALID_PARAMETER, Registration::kRefused},
      {SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, ERROR_INVALID_PARAMETER, Registration::kRefused},
      {SERVICE_CONFIG_SERVICE_SID_INFO, ERROR_INVALID_LEVEL, Registration::kCreated},
      {SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, ERROR_INVALID_LEVEL, Registration::kCreated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", error " << c.error);
    ClearInjectedFaults();
    InjectServiceConfigError(c.level, c.error);
    EXPECT_EQ(Register(), c.result);
    EXPECT_EQ(Registered(), c.result == Registration::kCreated);
    Unregister();
  }
}

// A folder that cannot be made private takes back the service -install has just
// registered, but not one that was there before.
TEST_F(RegisterServiceTest, UnsecuredFolderTakesBackOnlyANewService) {
  std::u16string data = (folder / "QOR").u16string() + char16_t(folder.preferred_separator);
  InjectDataFolderError(ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(InstallService(kProgram, Database(), data));
  EXPECT_FALSE(Registered());

  ASSERT_EQ(Register(), Registration::kCreated);
  InjectDataFolderError(ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(InstallService(kProgram, Database(), data));
  EXPECT_TRUE(Registered());

  // Once it can, a second -install secures the folder of the service that is there.
  ClearInjectedFaults();
  EXPECT_TRUE(InstallService(kProgram, Database(), data));
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given[0].path, data);
}

TEST(SecureDataFolderTest, FolderGetsAProtectedDaclNamingTheService) {
  ClearInjectedFaults();
  std::filesystem::path temp = qor::test::MakeTempDir("qor-folder-");
  std::u16string folder = (temp / "QOR").u16string() + char16_t(temp.preferred_separator);
  EXPECT_TRUE(SecureDataFolder(folder));
  std::vector<GivenSecurity> given = GivenToInstall().security;
  ASSERT_FALSE(given.empty());
  EXPECT_EQ(given[0].path, folder);
  // Owned by Administrators; protected (P); full control for SYSTEM and
  // Administrators and modify for the service, inherited by files and subfolders.
  EXPECT_EQ(given[0].sddl, u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" +
                               std::u16string(kSid) + u")");
  // A copy of the notes elsewhere holds the same, for itself alone.
  EXPECT_EQ(DataCopySecurity(),
            u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;" + std::u16string(kSid) + u")");
  std::filesystem::remove_all(temp);
  ClearInjectedFaults();
}

// Checked against a published pair too: the SID of Windows' own TrustedInstaller
// service, which owns the system's files on every Windows. The name is upper-cased
// before it is hashed.
TEST(ServiceSidTest, DerivedFromTheNameAsWindowsDoes) {
  struct Case {
    const char16_t* name;
    const char16_t* sid;
  } cases[] = {
      {u"vezevuraduvi", kSid},
      {u"TrustedInstaller", u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {u"trustedinstaller", u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceSid(c.name), c.sid);
}

}  // namespace
