#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kUnitFolder = "/etc/systemd/system";
const std::string kUnit = kUnitFolder + "/vezevuraduvi.service";
const std::string kLink = kUnitFolder + "/multi-user.target.wants/vezevuraduvi.service";
// The installed program must lie where the sandboxed service can see it, so the
// tests install a copy here (in their own mount namespace), wherever the build is.
const std::string kProgramFolder = "/opt";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(e2e::EnterPrivateMountOver(kUnitFolder, &error)) << error;
    binary = e2e::CopyServiceBinaryOver(kProgramFolder, &error);
    ASSERT_NE(binary, "") << error;
  }
  void ExpectQuietSuccess(const std::vector<std::string>& args) {
    e2e::RunResult result = e2e::RunServiceCommand(args, binary);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
  }
  std::string binary;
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
  for (const std::string& line : std::vector<std::string>{
           "Description=Rozeva QOR Config Service", "Type=notify", "ExecStart=\"" + binary + "\"",
           "Restart=on-failure", "RestartSec=10", "StateDirectory=QOR",
           "WantedBy=multi-user.target", "LimitNOFILE=", "DynamicUser=yes",
           "StateDirectoryMode=0700", "UMask=0077"}) {
    EXPECT_NE(unit.find("\n" + line), std::string::npos) << line << " missing in:\n" << unit;
  }
  EXPECT_EQ(LinkTarget(kLink), "../vezevuraduvi.service");
}

// What systemd itself says of the unit: no complaint, and a sandbox it rates "OK"
// (2.0 or lower on its scale of exposure, 10 being a service with no sandbox).
TEST_F(InstallTest, WrittenUnitIsCleanAndSandboxed) {
  ExpectQuietSuccess({"-install"});
  e2e::RunResult verify = e2e::RunShell("systemd-analyze verify " + kUnit);
  EXPECT_EQ(verify.exitCode, 0);
  EXPECT_EQ(verify.output, "");

  e2e::RunResult security =
      e2e::RunShell("systemd-analyze security --offline=true --no-pager " + kUnit);
  EXPECT_EQ(security.exitCode, 0) << security.output;
  const std::string kScore = "Overall exposure level for vezevuraduvi.service: ";
  size_t at = security.output.find(kScore);
  ASSERT_NE(at, std::string::npos) << security.output;
  std::string score = security.output.substr(at + kScore.size());
  score = score.substr(0, score.find('\n'));
  std::cout << "systemd-analyze security: " << score << std::endl;
  RecordProperty("exposure", score);
  EXPECT_LE(std::atof(score.c_str()), 2.0) << security.output;
}

// ProtectHome and PrivateTmp hide these folders from the service: a unit there
// could never start, so none is written and the one who installs is told.
TEST_F(InstallTest, ProgramTheSandboxHidesIsRefused) {
  for (const std::string folder : {"/home", "/root", "/var/tmp"}) {
    std::string error;
    std::string hidden = e2e::CopyServiceBinaryOver(folder, &error, binary);
    ASSERT_NE(hidden, "") << error;
    e2e::RunResult result = e2e::RunServiceCommand({"-install"}, hidden);
    EXPECT_EQ(result.exitCode, 1) << folder;
    EXPECT_NE(result.output.find("not installed"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(hidden), std::string::npos) << result.output;
    EXPECT_FALSE(e2e::FileExists(kUnit)) << folder;
    EXPECT_FALSE(e2e::FileExists(kLink)) << folder;
  }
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
