// Launch options of the three browser profiles.
#include "collector/browser/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "collector/browser/playwright.h"

namespace tallyfern {
namespace {

class ChromiumLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tallyfern-launch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::ofstream(root_ / "chrome") << "#!/bin/sh\n";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(ChromiumLaunch, ManagedBrowserGetsItsPathAndMutedSound) {
    const std::string chrome = (root_ / "chrome").string();
    ChromiumLaunchKwargs with_managed = chromium_launch_kwargs(chrome);
    EXPECT_EQ(with_managed.executable_path, chrome);
    EXPECT_EQ(with_managed.args, std::vector<std::string>{"--mute-audio"});

    ChromiumLaunchKwargs without = chromium_launch_kwargs("");
    EXPECT_EQ(without.executable_path, "");
    EXPECT_TRUE(without.args.empty());

    for (const auto& missing : {root_ / "absent.exe", root_}) {  // nothing there; a folder
        try {
            chromium_launch_kwargs(missing.string());
            ADD_FAILURE() << missing;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Tallyfern Chromium executable not found: " + missing.string());
        }
    }
}

TEST_F(ChromiumLaunch, ThreeProfiles) {
    const std::string chrome = (root_ / "chrome").string();
    const auto profile = root_ / "browser-profile";

    LaunchOptions run = run_launch_options(profile, chrome);
    EXPECT_EQ(run.user_data_dir, profile);
    EXPECT_EQ(run.executable_path, chrome);
    EXPECT_EQ(run.args, std::vector<std::string>{"--mute-audio"});
    EXPECT_FALSE(run.headless);
    ASSERT_TRUE(run.viewport);
    EXPECT_EQ(run.viewport->width, 1320);
    EXPECT_EQ(run.viewport->height, 850);
    EXPECT_TRUE(run.accept_downloads);

    LaunchOptions account = account_launch_options(profile, "");
    EXPECT_EQ(account.user_data_dir, profile);
    EXPECT_EQ(account.executable_path, "");
    EXPECT_TRUE(account.args.empty());
    EXPECT_FALSE(account.headless);
    ASSERT_TRUE(account.viewport);
    EXPECT_EQ(account.viewport->width, 1200);
    EXPECT_EQ(account.viewport->height, 820);
    EXPECT_FALSE(account.accept_downloads);

    LaunchOptions logout = logout_launch_options(profile, chrome);
    EXPECT_EQ(logout.user_data_dir, profile);
    EXPECT_EQ(logout.args, std::vector<std::string>{"--mute-audio"});
    EXPECT_TRUE(logout.headless);
    EXPECT_FALSE(logout.viewport);
    EXPECT_FALSE(logout.accept_downloads);

    const std::string missing = (root_ / "gone").string();
    EXPECT_THROW(run_launch_options(profile, missing), std::runtime_error);
    EXPECT_THROW(account_launch_options(profile, missing), std::runtime_error);
    EXPECT_THROW(logout_launch_options(profile, missing), std::runtime_error);
}

TEST_F(ChromiumLaunch, ProfileLivesInTheWorkFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    EXPECT_EQ(PROFILE_DIR(), root_ / "Tallyfern" / "browser-profile");
    EXPECT_EQ(PROFILE_PATH_DISPLAY(), (root_ / "Tallyfern" / "browser-profile").string());
    if (old) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace tallyfern

namespace tallyfern {
namespace {

TEST(DriverFolder, FromTheEnvironmentElseTheWorkFolderRuntime) {
    char pattern[] = "/tmp/tallyfern-driver-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    const char* old_driver = std::getenv("TALLYFERN_PLAYWRIGHT_DRIVER");
    const std::string saved_driver = old_driver ? old_driver : "";
    const char* old_data = std::getenv("XDG_DATA_HOME");
    const std::string saved_data = old_data ? old_data : "";
    setenv("XDG_DATA_HOME", root.c_str(), 1);

    setenv("TALLYFERN_PLAYWRIGHT_DRIVER", "  /opt/driver \n", 1);
    EXPECT_EQ(playwright_driver_dir(), "/opt/driver");

    unsetenv("TALLYFERN_PLAYWRIGHT_DRIVER");
    const auto lib = root / "Tallyfern" / ".venv" / "lib";
    EXPECT_EQ(playwright_driver_dir(),
              lib / "python3.12" / "site-packages" / "playwright" / "driver")
        << "the expected place when nothing is installed";
    const auto installed = lib / "python3.11" / "site-packages" / "playwright" / "driver";
    std::filesystem::create_directories(installed);
    EXPECT_EQ(playwright_driver_dir(), installed);

    if (old_driver) setenv("TALLYFERN_PLAYWRIGHT_DRIVER", saved_driver.c_str(), 1);
    if (old_data) {
        setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tallyfern
