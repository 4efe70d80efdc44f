#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kUnitFolder = "/etc/systemd/system";
const std::string kUnit = kUnitFolder + "/vezevuraduvi.service";
const std::string kLink = kUnitFolder + "/multi-user.target.wants/vezevuraduvi.service";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(e2e::EnterPrivateMountOver(kUnitFolder, &error)) << error;
  }
  void ExpectQuietSuccess(const std::vector<std::string>& args) {
    e2e::RunResult result = e2e::RunServiceCommand(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
  }
};

std::string LinkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

TEST_F(InstallTest, InstallWritesAndEnablesTheUnit) {
  ExpectQuietSuccess({"-install"});
  std::string unit = e2e::ReadFile(kUnit);
  std::string binary = QOR_SERVICE_BINARY;
  for (const std::string& line : std::vector<std::string>{
           "Description=Rozeva QOR Config Service", "Type=notify",
        "ExecStart=\"" + binary + "\"", "Restart=on-failure", "RestartSec=10",
        "StateDirectory=QOR", "WantedBy=multi-user.target", "LimitNOFILE="}) {
    EXPECT_NE(unit.find("\n" + line), std::string::npos) << line << " missing in:\n" << unit;
  }
  EXPECT_EQ(LinkTarget(kLink), "../vezevuraduvi.service");
}

TEST_F(InstallTest, SecondInstallChangesNothing) {
  ExpectQuietSuccess({"-install"});
  e2e::RemoveTree(kLink);
  std::string edited = e2e::ReadFile(kUnit) + "# edited by the administrator\n";
  FILE* f = fopen(kUnit.c_str(), "w");
  fputs(edited.c_str(), f);
  fclose(f);
  ExpectQuietSuccess({"some-install-switch"});  // "-install" inside a longer word counts
  ExpectQuietSuccess({"x-installer"});
  EXPECT_EQ(e2e::ReadFile(kUnit), edited);
  EXPECT_FALSE(e2e::FileExists(kLink));
}

TEST_F(InstallTest, UninstallRemovesUnitAndLink) {
  ExpectQuietSuccess({"-install"});
  ExpectQuietSuccess({"-uninstall"});
  EXPECT_FALSE(e2e::FileExists(kUnit));
  EXPECT_FALSE(e2e::FileExists(kLink));
  ExpectQuietSuccess({"-uninstall"});  // nothing there: nothing happens
}

TEST_F(InstallTest, BothSwitchesInstall) {
  ExpectQuietSuccess({"-uninstall", "-install"});
  EXPECT_TRUE(e2e::FileExists(kUnit));
}
