// What "-install" asks the service manager to keep.
#include "service/installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fault_injection.h"
#include "platform/service.h"
#include "service/service_host.h"
#include "tests/temp_dir.h"

namespace {

constexpr char16_t kProgram[] = u"/opt/qor/qor-service";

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
  bool Register() {
    return RegisterService(kProgram, database.empty() ? nullptr : database.c_str());
  }

  std::filesystem::path folder;
  std::u16string database;
  bool installedOnMachine = false;
};

TEST_F(RegisterServiceTest, NewServiceGetsThreeRestartsAfterTenSeconds) {
  ASSERT_TRUE(Register());
  GivenFailureActions given;
  ASSERT_TRUE(LastGivenFailureActions(&given));
  EXPECT_EQ(given.resetPeriod, 10u);
  EXPECT_FALSE(given.rebootMessage);
  EXPECT_FALSE(given.command);
  ASSERT_EQ(given.actions.size(), 3u);
  for (const SC_ACTION& action : given.actions) {
    EXPECT_EQ(action.Type, SC_ACTION_RESTART);
    EXPECT_EQ(action.Delay, 10000u);
  }

  // The service exists now: CreateServiceW fails, and nothing else is asked.
  ClearInjectedFaults();
  EXPECT_TRUE(Register());
  EXPECT_FALSE(LastGivenFailureActions(&given));
}

}  // namespace
