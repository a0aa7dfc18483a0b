// The project session without a window: the list and the open file change together, the file's
// results are read once and kept in step, the counts hold until something they count changes,
// and saving as another file leaves the first as it was and locks the copy.
#include "collector/session/project_session.h"

#include <gtest/gtest.h>

#include "collector/core/phrases.h"
#include "core/temp_dir.h"

namespace tallyfern::test {
namespace {

namespace fs = std::filesystem;

const Json SETTINGS = current_settings(SettingsInput{});  // region 29630, exact only
const std::vector<Mode> EXACT = {Mode::Exact};
const ResultsSignature SHOWN{29630, std::string(PERIOD_VALUE)};

ResultRecord ok(long long value) {
    ResultRecord r;
    r.status = ResultStatus::Ok;
    r.value = value;
    return r;
}

TEST(ProjectSession, TheListAndTheOpenFileChangeTogether) {
    TempDir tmp;
    ProjectSession session;
    // Without a file only the list changes.
    EXPECT_EQ(session.add_phrases({"а", "б", "а"}).added, 2u);
    session.save_as(tmp.path() / "список.tfproj", SETTINGS, "тест");
    ASSERT_TRUE(session.is_open());
    const auto file = [&] { return ProjectDB(*session.path()).load_keywords(); };
    EXPECT_EQ(file(), (std::vector<std::string>{"а", "б"}));

    const ProjectSession::Added added = session.add_phrases({"б", "в", "г", "в"});
    EXPECT_EQ(added.added, 2u);
    EXPECT_EQ(added.skipped, 2u);
    EXPECT_TRUE(added.not_stored.empty());
    EXPECT_EQ(file(), (std::vector<std::string>{"а", "б", "в", "г"}));
    EXPECT_EQ(session.index().find("г"), 3);

    EXPECT_EQ(session.delete_keywords({"б", "г"}), "");
    EXPECT_EQ(session.keywords(), (std::vector<std::string>{"а", "в"}));
    EXPECT_EQ(file(), session.keywords());
    // The index is made anew: rows follow the shorter list.
    EXPECT_EQ(session.index().find("в"), 1);
    EXPECT_FALSE(session.index().find("б").has_value());

    EXPECT_EQ(session.clear_keywords(), "");
    EXPECT_TRUE(session.keywords().empty());
    EXPECT_TRUE(file().empty());
}

TEST(ProjectSession, TheFilesResultsAreReadOnceAndKeptInStep) {
    TempDir tmp;
    const fs::path path = tmp.path() / "results.tfproj";
    {
        ProjectDB db(path);
        db.replace_keywords({"а", "б"});
        db.upsert_result("а", "exact", 29630, std::string(PERIOD_VALUE), ok(7));
        db.upsert_result("б", "exact", 213, std::string(PERIOD_VALUE), ok(9));
    }
    ProjectSession session;
    session.add_phrases({"а", "б"});
    session.use_file(path, std::make_shared<ProjectDB>(path));
    EXPECT_FALSE(session.holds_file_results(SHOWN));

    ASSERT_TRUE(session.show_results_of(SHOWN));
    EXPECT_TRUE(session.holds_file_results(SHOWN));
    EXPECT_EQ(session.results().record("а", Mode::Exact)->value, 7);
    // Read already and nothing to settle: nothing changed.
    EXPECT_FALSE(session.show_results_of(SHOWN));

    // A run's mark is settled without reading the file again: a value stored in the file
    // meanwhile by someone else is not seen, the session's own is.
    ProjectDB(path).upsert_result("б", "exact", 29630, std::string(PERIOD_VALUE), ok(1));
    session.set_result("а", Mode::Exact, ok(8));
    ASSERT_TRUE(session.mark_working("б", Mode::Exact));
    EXPECT_TRUE(session.show_results_of(SHOWN));
    EXPECT_EQ(session.results().record("а", Mode::Exact)->value, 8);
    EXPECT_FALSE(session.results().record("б", Mode::Exact).has_value());

    // Another region is read from the file.
    const ResultsSignature other{213, std::string(PERIOD_VALUE)};
    ASSERT_TRUE(session.show_results_of(other));
    EXPECT_EQ(session.results().record("б", Mode::Exact)->value, 9);
    EXPECT_FALSE(session.results().record("а", Mode::Exact).has_value());
    EXPECT_FALSE(session.holds_file_results(SHOWN));
}

TEST(ProjectSession, CountsHoldUntilTheListOrTheResultsChange) {
    ProjectSession session;
    session.add_phrases({"а", "б", "в"});
    EXPECT_EQ(session.run_counts(EXACT, {29630}).pending, 3);
    EXPECT_TRUE(session.cache().counts(EXACT).has_value());

    session.set_result("а", Mode::Exact, ok(1));
    EXPECT_FALSE(session.cache().counts(EXACT).has_value());
    EXPECT_EQ(session.run_counts(EXACT, {29630}).pending, 2);

    session.add_phrases({"г"});
    EXPECT_FALSE(session.cache().counts(EXACT).has_value());
    EXPECT_EQ(session.run_counts(EXACT, {29630}).pending, 3);

    // The jobs point into the list: a change of the list drops them.
    ASSERT_NE(session.cache().known_jobs(EXACT), nullptr);
    session.delete_keywords({"б"});
    EXPECT_EQ(session.cache().known_jobs(EXACT), nullptr);
    EXPECT_EQ(session.run_counts(EXACT, {29630}).pending, 2);
}

TEST(ProjectSession, SavingAsAnotherFileKeepsTheFirstAndLocksTheCopy) {
    TempDir tmp;
    const fs::path first = tmp.path() / "первый.tfproj";
    const fs::path copy = tmp.path() / "копия.tfproj";
    ProjectSession session;
    session.add_phrases({"а"});
    session.save_as(first, SETTINGS, "окно");
    EXPECT_THROW(ProjectLock::acquire(first, "другой"), ProjectBusy);
    ProjectDB(first).set_state(ProjectState::Paused);

    session.add_phrases({"б"});
    session.save_as(copy, SETTINGS, "окно");
    EXPECT_TRUE(session.is_file(copy));
    EXPECT_FALSE(session.is_file(first));
    // The first file keeps its state and gets the list as it was at the save; the copy carries
    // the state on and is the one locked now.
    EXPECT_EQ(ProjectDB(first).state(), ProjectState::Paused);
    EXPECT_EQ(ProjectDB(first).load_keywords(), (std::vector<std::string>{"а", "б"}));
    EXPECT_EQ(ProjectDB(copy).state(), ProjectState::Paused);
    EXPECT_EQ(ProjectDB(copy).load_keywords(), (std::vector<std::string>{"а", "б"}));
    EXPECT_THROW(ProjectLock::acquire(copy, "другой"), ProjectBusy);
    EXPECT_TRUE(ProjectLock::acquire(first, "другой").held());

    // Saving as the open file itself keeps the lock it has.
    session.save_as(copy, SETTINGS, "окно");
    EXPECT_THROW(ProjectLock::acquire(copy, "другой"), ProjectBusy);

    session.close_file();
    EXPECT_FALSE(session.is_open());
    EXPECT_TRUE(ProjectLock::acquire(copy, "другой").held());
}

}  // namespace
}  // namespace tallyfern::test
