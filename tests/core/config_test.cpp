/*
 * Tests the program's identity values and the configuration it keeps on disk. The Config fixture
 * points XDG_DATA_HOME at a temporary folder and creates the work folders there, so the path,
 * load, save and update calls run against real files without touching the user's own. Many tests
 * put a folder or a plain file where the code needs the other kind, which forces a failure that
 * does not depend on permissions. ScopedEnv undoes each change to the environment, which the whole
 * process shares.
 */
#include "collector/core/config.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "collector/core/identity.h"
#include "core/temp_dir.h"

namespace tallyfern {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Scopes may nest on the same variable: destructors run in reverse order, so each one puts back
// the value it found, and the outermost restores the original.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old text is copied because the pointer from getenv may no longer be valid once the
        // variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    // Empty optional means the variable was not set, which differs from being set to an empty
    // string; the destructor unsets it in the first case and restores "" in the second.
    std::optional<std::string> old_;
};

// Each test gets its own work folder through XDG_DATA_HOME.
class Config : public ::testing::Test {
  protected:
    // Member order matters: xdg and app are initialised from dir, so dir has to come first. On
    // destruction the environment is restored before dir goes away.
    TempDir dir;
    ScopedEnv xdg{"XDG_DATA_HOME", dir.path().c_str()};
    std::filesystem::path app = dir.path() / "Tallyfern";

    void SetUp() override { ensure_app_dirs(); }
};

TEST(Identity, Constants) {
    EXPECT_EQ(APP_VERSION, "1.9.15");
    EXPECT_EQ(PRODUCT_NAME, "Tallyfern KAVO Collector");
    EXPECT_EQ(APP_STAGE, "Beta");
    EXPECT_EQ(APP_TITLE, std::string(PRODUCT_NAME) + " — " + std::string(APP_STAGE) + " v" +
                             std::string(APP_VERSION));
}

TEST(Identity, PlatformIds) {
    struct Case {
        const char *system, *machine, *id;
    };
    // Matching ignores case, and the machine name depends on the system: "aarch64" becomes arm64
    // on Windows but stays aarch64 on Linux. Empty parts become "unknown".
    const Case cases[] = {
        {"Windows", "AMD64", "windows_x64"},     {"Windows", "ARM64", "windows_arm64"},
        {"windows", "aarch64", "windows_arm64"}, {"Windows", "x86", "windows_x64"},
        {"Darwin", "arm64", "macos_arm64"},      {"Darwin", "x86_64", "macos_x64"},
        {"Linux", "x86_64", "linux_x86_64"},     {"Linux", "AArch64", "linux_aarch64"},
        {"FreeBSD", "", "freebsd_unknown"},      {"", "", "unknown_unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform_id_for(c.system, c.machine), c.id);

    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(get_platform_id(), platform_id_for(names.sysname, names.machine));
    EXPECT_TRUE(std::regex_match(get_platform_id(), std::regex("[a-z0-9_]+")));
}

// The first call fixes the value for the rest of the process, so this test needs to be the first
// to ask for it. Only the outer blanks are trimmed; the space inside the path stays.
TEST(Identity, ManagedChromiumIsReadOnceAndTrimmed) {
    ScopedEnv first("TALLYFERN_CHROMIUM_EXE", "  /opt/chrome dir/chrome \t");
    EXPECT_EQ(managed_chromium_exe(), "/opt/chrome dir/chrome");
    ScopedEnv second("TALLYFERN_CHROMIUM_EXE", "/elsewhere");
    EXPECT_EQ(managed_chromium_exe(), "/opt/chrome dir/chrome");
}

TEST_F(Config, WorkFolderFollowsTheEnvironment) {
    EXPECT_EQ(get_app_dir(), app);
    EXPECT_TRUE(std::filesystem::is_directory(app / "projects"));
    EXPECT_TRUE(std::filesystem::is_directory(app / "browser-profile"));
    EXPECT_EQ(profile_dir(), app / "browser-profile");
    EXPECT_EQ(projects_dir(), app / "projects");
    EXPECT_EQ(config_file(), app / "tallyfern_config_v11.json");
    EXPECT_EQ(legacy_config_file(), app / "tallyfern_config_v10.json");
    EXPECT_EQ(remote_cache_file(), app / "remote_control_cache.json");
    ensure_app_dirs();  // existing folders are fine

    {
        // An empty XDG_DATA_HOME counts as unset, so the path falls back to .local/share under
        // HOME.
        ScopedEnv empty("XDG_DATA_HOME", "");
        ScopedEnv home("HOME", (dir.path() / "home").c_str());
        EXPECT_EQ(get_app_dir(), dir.path() / "home" / ".local" / "share" / "Tallyfern");
    }
    {
        ScopedEnv unset("XDG_DATA_HOME", nullptr);
        // This home does not exist, yet the path is still returned: get_app_dir only works out the
        // name, and creating folders is left to ensure_app_dirs.
        ScopedEnv home("HOME", "/nonexistent/user");
        EXPECT_EQ(get_app_dir(), std::filesystem::path("/nonexistent/user/.local/share/Tallyfern"));
    }
}

TEST_F(Config, EnsureAppDirsReportsAnImpossibleFolder) {
    write_text(dir / "blocked", "a file where the data folder should be");
    // A folder cannot be created beneath a regular file, even by root, so the failure is certain
    // on any account.
    ScopedEnv xdg2("XDG_DATA_HOME", (dir / "blocked").c_str());
    EXPECT_THROW(ensure_app_dirs(), std::filesystem::filesystem_error);
}

TEST_F(Config, SaveWritesIndentedUtf8AndLeavesNoTemporary) {
    Json config = Json::object();
    config["last_project"] = "/home/u/Проекты/окна.tfproj";
    config["remote_seen_ids"] = Json::array({"a", "b"});
    config["legal_notice_version_seen"] = 3;
    save_config(config);
    // The exact bytes are compared: two-space indent, members in insertion order, Cyrillic
    // unescaped and no newline at the end.
    EXPECT_EQ(read_text(config_file()),
              "{\n  \"last_project\": \"/home/u/Проекты/окна.tfproj\",\n  \"remote_seen_ids\": "
              "[\n    \"a\",\n    \"b\"\n  ],\n  \"legal_notice_version_seen\": 3\n}");
    EXPECT_FALSE(std::filesystem::exists(app / "tallyfern_config_v11.tmp"));
    EXPECT_EQ(load_config(), config);
    EXPECT_EQ(dump_json(load_config()), dump_json(config));  // member order kept
}

// The first write also has to create the missing parent folders. The second has to drop "a"
// entirely, since writing replaces the file and does not merge into it.
TEST_F(Config, SmallJsonFilesAreReplacedWhole) {
    const auto target = dir / "new" / "folder" / "remote_control_cache.json";
    write_json_file(target, Json{{"a", "б"}});
    write_json_file(target, Json{{"c", 1}});
    EXPECT_EQ(read_text(target), "{\n  \"c\": 1\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "new" / "folder" / "remote_control_cache.tmp"));
    EXPECT_EQ(profile_path_display(), (app / "browser-profile").string());
}

TEST_F(Config, SaveFailureReachesTheCaller) {
    std::filesystem::create_directory(config_file());  // a folder cannot be replaced by a file
    EXPECT_ANY_THROW(save_config(Json{{"a", 1}}));
    // The temporary file has to be removed on the failing path too, or it would stay beside the
    // configuration.
    EXPECT_FALSE(std::filesystem::exists(app / "tallyfern_config_v11.tmp"));
    EXPECT_THROW(update_config([](Json& c) { c["a"] = 1; }), std::exception);
}

// A current file that parses wins even when it is not an object: "[1, 2]" loads as an empty
// object, stays on disk, and the legacy file is ignored. A missing or corrupt one gives way to the
// legacy file, whose content is then written to the current path with a two-space indent. When
// both are corrupt, nothing is written, so "nope" remains.
TEST_F(Config, LoadPicksTheFirstUsableFile) {
    const std::string legacy = "{\"last_project\": \"/p/старый.tfproj\", \"installation_id\": 1}";
    struct Case {
        const char* name;
        std::optional<std::string> current;
        std::optional<std::string> legacy;
        Json expected;
        std::optional<std::string> current_after;  // nullopt: must not exist
    };
    const Json legacy_json = *parse_json(legacy);
    const std::vector<Case> cases = {
        {"neither", std::nullopt, std::nullopt, Json::object(), std::nullopt},
        {"only legacy", std::nullopt, legacy, legacy_json, dump_json(legacy_json, 2)},
        {"corrupt current, legacy", "{\"a\": ", legacy, legacy_json, dump_json(legacy_json, 2)},
        {"current wins", "{\"a\": 1}", legacy, Json{{"a", 1}}, "{\"a\": 1}"},
        {"current not an object", "[1, 2]", legacy, Json::object(), "[1, 2]"},
        {"both corrupt", "nope", "{", Json::object(), "nope"},
        {"legacy not an object", std::nullopt, "\"text\"", Json::object(), "{}"},
    };
    for (const auto& c : cases) {
        // Loading may itself create the current file, so both are removed to keep one case from
        // deciding the next.
        std::filesystem::remove(config_file());
        std::filesystem::remove(legacy_config_file());
        if (c.current) write_text(config_file(), *c.current);
        if (c.legacy) write_text(legacy_config_file(), *c.legacy);
        EXPECT_EQ(load_config(), c.expected) << c.name;
        if (c.current_after) {
            EXPECT_EQ(read_text(config_file()), *c.current_after) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(config_file())) << c.name;
        }
        if (c.legacy) {
            // Migration copies: the legacy file has to keep its exact bytes in every case.
            EXPECT_EQ(read_text(legacy_config_file()), *c.legacy) << c.name;
        }
    }
}

// Each update is a read, a change and a write, so two that overlapped without a lock could drop
// each other's keys.
TEST_F(Config, ConcurrentUpdatesLoseNoKeys) {
    constexpr int threads = 4;
    constexpr int rounds = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < rounds; ++i) {
                // Keys are unique across threads: t = 2 and i = 5 give 2 * 40 + 5, "k85". Asking
                // for the installation id in between adds a second kind of writer to the race.
                update_config([&](Json& c) { c["k" + std::to_string(t * rounds + i)] = i; });
                (void)get_installation_id();
            }
        });
    }
    for (auto& w : workers) w.join();
    const Json config = load_config();
    // 4 * 40 = 160 counter keys plus "installation_id" make 161.
    EXPECT_EQ(config.size(), static_cast<std::size_t>(threads * rounds + 1));
    for (int k = 0; k < threads * rounds; ++k) {
        EXPECT_TRUE(config.contains("k" + std::to_string(k))) << k;
    }
}

TEST_F(Config, UpdateSavesNothingWhenTheChangeFailsOrChangesNothing) {
    save_config(Json{{"a", 1}});
    // The callback changes its object before throwing, so this shows that a half-made change never
    // reaches the file.
    EXPECT_THROW(update_config([](Json& c) {
                     c["a"] = 2;
                     throw std::runtime_error("no");
                 }),
                 std::runtime_error);
    EXPECT_EQ(load_config(), (Json{{"a", 1}}));

    // Setting what is already stored leaves the file alone: with a folder in the place of the
    // temporary file, a rewrite would fail.
    const auto temp = app / "tallyfern_config_v11.tmp";
    std::filesystem::create_directory(temp);
    EXPECT_NO_THROW(update_config([](Json& c) { c["a"] = 1; }));
    // A real change does need the temporary file and fails on the folder, which proves that the
    // quiet call above skipped writing.
    EXPECT_ANY_THROW(update_config([](Json& c) { c["a"] = 3; }));
    std::filesystem::remove(temp);
    EXPECT_EQ(load_config(), (Json{{"a", 1}}));
}

TEST_F(Config, InstallationIdIsMadeOnceAndKept) {
    const std::string id = get_installation_id();
    // This is the form of a random UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(load_config()["installation_id"], id);
    EXPECT_EQ(get_installation_id(), id);
    // The comma expression first saves an empty configuration, so the id is asked for again with
    // none stored and has to be new.
    EXPECT_NE(id, (save_config(Json::object()), get_installation_id()));
}

// Upper case and surrounding whitespace are accepted and cleaned in the returned value only.
// Braces, missing hyphens, a non-hex digit such as the final "g", and values that are not strings
// lead to a new id.
TEST_F(Config, StoredInstallationIds) {
    struct Case {
        Json stored;
        std::optional<std::string> returned;  // nullopt: replaced by a new id
    };
    const std::vector<Case> cases = {
        {"0f8e3c2a-1b4d-4e5f-9a6b-7c8d9e0f1a2b", "0f8e3c2a-1b4d-4e5f-9a6b-7c8d9e0f1a2b"},
        {"0F8E3C2A-1B4D-4E5F-9A6B-7C8D9E0F1A2B", "0f8e3c2a-1b4d-4e5f-9a6b-7c8d9e0f1a2b"},
        {" 0f8e3c2a-1b4d-4e5f-9a6b-7c8d9e0f1a2b\n", "0f8e3c2a-1b4d-4e5f-9a6b-7c8d9e0f1a2b"},
        {"{0f8e3c2a-1b4d-4e5f-9a6b-7c8d9e0f1a2b}", std::nullopt},
        {"0f8e3c2a1b4d4e5f9a6b7c8d9e0f1a2b", std::nullopt},
        {"0f8e3c2a-1b4d-4e5f-9a6b-7c8d9e0f1a2g", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
        {42, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        save_config(Json{{"installation_id", c.stored}, {"other", "оставить"}});
        const std::string before = read_text(config_file());
        const std::string id = get_installation_id();
        if (c.returned) {
            EXPECT_EQ(id, *c.returned) << c.stored;
            // Comparing the raw text catches a rewrite that loading would hide, such as storing
            // the lower-case form.
            EXPECT_EQ(read_text(config_file()), before) << "rewritten for " << c.stored;
        } else {
            EXPECT_EQ(id.size(), 36u) << c.stored;
            // Replacing a bad id has to leave the other members as they were.
            EXPECT_EQ(load_config(), (Json{{"installation_id", id}, {"other", "оставить"}}))
                << c.stored;
        }
    }
}

// Unlike save_config, get_installation_id does not throw when storing fails; the caller still gets
// a usable id.
TEST_F(Config, InstallationIdWithoutWritableConfiguration) {
    std::filesystem::create_directory(config_file());
    const std::string a = get_installation_id();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(get_installation_id(), a);  // nothing could be stored, so a new one each time
}

}  // namespace
}  // namespace tallyfern
