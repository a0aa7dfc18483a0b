// The run's writer thread: a value reaches the window only once its own transaction has
// committed, the worker goes on meanwhile, and a value that cannot be committed stops the
// writer and is reported as a failure instead of being shown.
#include "collector/engine/result_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/temp_dir.h"
#include "engine/engine_fakes.h"

namespace tallyfern::test {
namespace {

// Reads the project each time a value is reported: it must already be there.
class CheckingHost : public RecordingHost {
  public:
    explicit CheckingHost(const ProjectDB& db) : db_(db) {}
    std::atomic<int> missing_when_reported{0};
    std::thread::id reporter;
    void result_stored(const std::string& keyword, Mode mode, const ResultRecord& record) override {
        const ResultMap stored = db_.load_results(29630, "year");
        if (stored.record(keyword, mode) != record) ++missing_when_reported;
        reporter = std::this_thread::get_id();
        RecordingHost::result_stored(keyword, mode, record);
    }

  private:
    const ProjectDB& db_;
};

ResultRecord ok(const std::string& query, long long value) {
    return {query, value, ResultStatus::Ok, "", "/registered/main.pl", "2026-01-01T00:00:00",
            "run"};
}

TEST(ResultStore, EachValueIsCommittedBeforeTheWindowHearsOfItInOrder) {
    TempDir dir;
    const ProjectDB db(dir / "p.tfproj");
    CheckingHost host(db);
    {
        ResultStore store(db, 29630, "year", host);
        for (int i = 0; i < 40; ++i)
            store.push("фраза " + std::to_string(i), i % 2 ? Mode::Exact : Mode::Base,
                       ok("q" + std::to_string(i), i));
        store.push("ошибка", Mode::Exact,
                   {"[ошибка]", std::nullopt, ResultStatus::Error, "нет значения", "", "t", "run"});
        store.drain();
        EXPECT_EQ(host.stored.size(), 41u);
        EXPECT_FALSE(store.failure());
        EXPECT_GT(store.busy_seconds(), 0.0);
    }
    EXPECT_EQ(host.missing_when_reported.load(), 0);
    EXPECT_NE(host.reporter, std::this_thread::get_id());
    EXPECT_EQ(host.stored.front().keyword, "фраза 0");
    EXPECT_EQ(host.stored.back().record.status, ResultStatus::Error);
    EXPECT_EQ(db.load_results(29630, "year").size(), 41u);
}

TEST(ResultStore, DestructionCommitsWhatIsStillQueued) {
    TempDir dir;
    const ProjectDB db(dir / "p.tfproj");
    RecordingHost host;
    {
        ResultStore store(db, 29630, "year", host);
        for (int i = 0; i < 100; ++i) store.push("к " + std::to_string(i), Mode::Exact, ok("q", i));
    }
    EXPECT_EQ(db.load_results(29630, "year").size(), 100u);
    EXPECT_EQ(host.stored.size(), 100u);
}

TEST(ResultStore, AValueThatCannotBeCommittedIsAFailureAndNotShown) {
    TempDir dir;
    const ProjectDB db(dir / "p.tfproj");
    RecordingHost host;
    ResultStore store(db, 29630, "year", host);
    store.push("первая", Mode::Exact, ok("q1", 1));
    store.drain();
    // The table disappears under the writer (a damaged or replaced file).
    db.connect().exec("DROP TABLE results");
    store.push("вторая", Mode::Exact, ok("q2", 2));
    store.push("третья", Mode::Exact, ok("q3", 3));
    store.drain();
    ASSERT_TRUE(store.failure());
    EXPECT_NE(store.failure()->find("results"), std::string::npos) << *store.failure();
    ASSERT_EQ(host.stored.size(), 1u);
    EXPECT_EQ(host.stored[0].keyword, "первая");
}

}  // namespace
}  // namespace tallyfern::test
