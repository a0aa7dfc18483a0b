// The profile reset and the tools' failure reports, without a browser.
#include <unistd.h>

#include <fstream>

#include "collector/core/user_failure.h"
#include "tests/browser/browser_fixture.h"

namespace tallyfern::test {
namespace {

// Gives each test a new folder under /tmp and removes it whole at the end. The profile passed to a
// tool is a path inside that folder and need not exist yet.
class AccountToolsReset : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // and root_ can be set only after the call.
        char pattern[] = "/tmp/tallyfern-reset-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Only the profile folder is set, since the reset starts no browser. The test of the browser
    // tools adds the executable and driver paths itself.
    AccountToolOptions options(const std::filesystem::path& profile) const {
        AccountToolOptions o;
        o.profile_dir = profile;
        return o;
    }
    // A successful reset gives exactly one log line, one status, one info box and one end. The
    // sizes are asserted before element 0 is read, so an empty list fails the test without reading
    // past its end.
    static void expect_reset_reported(const RecordingHost& host,
                                      const std::filesystem::path& profile) {
        ASSERT_EQ(host.logs.size(), 1u);
        EXPECT_EQ(host.logs[0].first, "INFO");
        EXPECT_EQ(host.logs[0].second,
                  "Локальный Chromium-профиль Tallyfern сброшен: " + profile.string());
        EXPECT_EQ(
            host.statuses,
            std::vector<std::string>{
                "Профиль Chromium сброшен. При следующем открытии Яндекса потребуется вход."});
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].kind, "info");
        EXPECT_EQ(host.boxes[0].text,
                  "Локальный Chromium-профиль Tallyfern сброшен.\n\nПроекты и результаты "
                  "сохранены. При следующем открытии Яндекса войдите в аккаунт заново.");
        EXPECT_EQ(host.finished, 1);
    }
    // is_directory follows links, so a link to an empty folder would pass without the is_symlink
    // check. is_empty comes last because it throws on a path that does not exist.
    static bool empty_folder(const std::filesystem::path& p) {
        return std::filesystem::is_directory(p) && !std::filesystem::is_symlink(p) &&
               std::filesystem::is_empty(p);
    }

    std::filesystem::path root_;
};

TEST_F(AccountToolsReset, MissingProfileIsCreated) {
    // The parent folder is missing as well, so the tool has to create both levels.
    const auto profile = root_ / "Tallyfern" / "browser-profile";
    RecordingHost host;
    reset_chromium_profile_worker(host, options(profile));
    EXPECT_TRUE(empty_folder(profile));
    expect_reset_reported(host, profile);
}

TEST_F(AccountToolsReset, ExistingProfileIsEmptiedAndNothingOutsideIsTouched) {
    const auto work = root_ / "Tallyfern";
    const auto profile = work / "browser-profile";
    // Nested folders and files at two levels, so emptying the profile has to be recursive.
    std::filesystem::create_directories(profile / "Default" / "Local Storage");
    std::ofstream(profile / "Default" / "Cookies") << "cookies";
    std::ofstream(profile / "Local State") << "{}";
    std::filesystem::create_directories(work / "projects");
    std::ofstream(work / "projects" / "a.tfproj") << "project";
    std::ofstream(work / "tallyfern_config_v11.json") << "{}";
    // Links inside the profile lead outside; what they point at must survive.
    std::filesystem::create_symlink(work / "projects", profile / "link-to-projects");
    std::filesystem::create_symlink(work / "tallyfern_config_v11.json", profile / "link-to-config");

    RecordingHost host;
    reset_chromium_profile_worker(host, options(profile));
    EXPECT_TRUE(empty_folder(profile));
    EXPECT_TRUE(std::filesystem::exists(work / "projects" / "a.tfproj"));
    EXPECT_TRUE(std::filesystem::exists(work / "tallyfern_config_v11.json"));
    expect_reset_reported(host, profile);

    // A profile folder that is itself a link: the link goes, its target stays.
    std::filesystem::remove(profile);
    // create_symlink needs a free path. The first reset left an empty folder here, which a plain
    // remove can delete.
    std::filesystem::create_symlink(work / "projects", profile);
    // expect_reset_reported counts exactly one report of each kind, and the first host already
    // holds its own.
    RecordingHost again;
    reset_chromium_profile_worker(again, options(profile));
    // The link's target still holds a.tfproj, so this passes only if a real, empty folder has
    // taken the place of the link.
    EXPECT_TRUE(empty_folder(profile));
    EXPECT_TRUE(std::filesystem::exists(work / "projects" / "a.tfproj"));
    expect_reset_reported(again, profile);
}

TEST_F(AccountToolsReset, FailureIsReported) {
    std::ofstream(root_ / "file") << "not a folder";
    const auto profile = root_ / "file" / "browser-profile";
    RecordingHost host;
    reset_chromium_profile_worker(host, options(profile));
    ASSERT_EQ(host.logs.size(), 1u);
    EXPECT_EQ(host.logs[0].first, "ERROR");
    EXPECT_EQ(host.logs[0].second.rfind("Не удалось сбросить Chromium-профиль: ", 0), 0u)
        << host.logs[0].second;
    EXPECT_EQ(host.statuses, std::vector<std::string>{"Не удалось сбросить профиль Chromium."});
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].kind, "error");
    // What happened and what to do in Russian first, the system's text under it.
    EXPECT_EQ(host.boxes[0].text.rfind("Не удалось сбросить профиль:\n" +
                                           user_failure_sentence(UserFailure::NoPermission) +
                                           "\n\nПодробности: ",
                                       0),
              0u)
        << host.boxes[0].text;
    EXPECT_EQ(host.finished, 1);
}

// Both tools have the same signature, so one table drives them through a function pointer. Each
// case expects the same exception text behind the tool's own wording in the log and the box, while
// the status carries no details.
TEST_F(AccountToolsReset, MissingManagedBrowserFailsTheBrowserTools) {
    struct Case {
        void (*tool)(AccountToolHost&, const AccountToolOptions&);
        std::string log, status, box;
    };
    // Nothing creates chrome.exe in the new folder, so the path is certain to be missing.
    const std::string exc =
        "Tallyfern Chromium executable not found: " + (root_ / "chrome.exe").string();
    const std::vector<Case> cases = {
        {account_browser_worker, "Не удалось открыть Chromium для аккаунта: " + exc,
         "Не удалось открыть Chromium для управления аккаунтом.",
         "Не удалось открыть Chromium:\n" + exc},
        {logout_yandex_worker, "Не удалось завершить сессию Яндекса: " + exc,
         "Не удалось завершить сессию Яндекса.", "Не удалось завершить сессию:\n" + exc},
    };
    for (const auto& c : cases) {
        AccountToolOptions o = options(root_ / "browser-profile");
        o.managed_chromium_exe = (root_ / "chrome.exe").string();
        o.driver_dir = root_ / "driver";
        // A new host for each case keeps the counts at one.
        RecordingHost host;
        c.tool(host, o);
        EXPECT_EQ(host.logs, (std::vector<std::pair<std::string, std::string>>{{"ERROR", c.log}}));
        EXPECT_EQ(host.statuses, std::vector<std::string>{c.status});
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].kind, "error");
        EXPECT_EQ(host.boxes[0].text, c.box);
        EXPECT_EQ(host.finished, 1);
    }
    // The tools have to notice the missing executable before they create anything at the profile
    // path.
    EXPECT_FALSE(std::filesystem::exists(root_ / "browser-profile"));
}

}  // namespace
}  // namespace tallyfern::test
