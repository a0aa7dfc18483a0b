// The keyword list at 200 000 phrases: pasting them into the list and the table (cleaning,
// de-duplication, rows, counts and the run buttons' re-evaluation) and refreshing every row
// against in-memory results. Runs on Qt's offscreen platform with the window shown.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>

#include "collector/core/phrases.h"
#include "collector/core/project_db.h"
#include "collector/ui/app.h"
#include "tests/support/window_parts.h"

namespace {

// Also the exact number of keywords expected after cleaning, so the generated lines must all stay
// distinct.
constexpr int PHRASES = 200000;

const std::string& pasted_text() {
    static const std::string text = [] {
        std::string t;
        const char* words[] = {"купить", "диван", "москва", "недорого", "доставка",
                               "ремонт", "цена",  "отзывы", "спб",      "новый"};
        // The index makes each line unique, while the double space and CRLF give the cleaning
        // something to do. For i = 123 the words are numbers 3, 2 and 1: "недорого москва  123
        // диван".
        for (int i = 0; i < PHRASES; ++i) {
            t += words[i % 10];
            t += ' ';
            t += words[(i / 10) % 10];
            t += "  ";
            t += std::to_string(i);
            t += ' ';
            t += words[(i / 100) % 10];
            t += "\r\n";
        }
        return t;
    }();
    return text;
}

std::unique_ptr<tallyfern::App> make_app() {
    auto app = std::make_unique<tallyfern::App>();
    app->seams().destroy_window = [] {};
    // Showing the window and draining its events here keeps its first display out of the loops
    // that measure refreshes.
    app->show();
    QCoreApplication::processEvents();
    return app;
}

void BM_PasteIntoListAndTable(benchmark::State& state) {
    for (auto _ : state) {
        // Building and destroying the window are left out of the timing; every iteration pastes
        // into a new App.
        state.PauseTiming();
        auto app = make_app();
        state.ResumeTiming();
        app->add_keywords(tallyfern::clean_phrases(pasted_text()));
        QCoreApplication::processEvents();  // the view takes the new rows
        state.PauseTiming();
        if (app->project_session().keywords().size() != PHRASES)
            state.SkipWithError("phrases lost");
        app.reset();
        QCoreApplication::processEvents();
        // The timer has to be running again when the iteration ends, because the next one begins
        // by pausing it.
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PasteIntoListAndTable)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefreshAllRows(benchmark::State& state) {
    auto app = make_app();
    app->add_keywords(tallyfern::clean_phrases(pasted_text()));
    widget<QCheckBox>(*app, "mode_base")->setChecked(true);
    widget<QCheckBox>(*app, "mode_phrase")->setChecked(true);
    // Two thirds collected, some errors, the rest waiting.
    for (size_t i = 0; i < app->project_session().keywords().size(); ++i) {
        // Phrases 2, 5, 8 and so on get no record, which leaves 133,334 with one. Of those,
        // multiples of 29 become errors: 58 is an error, 29 was already skipped, and 4 is Ok with
        // the value 28.
        if (i % 3 == 2) continue;
        tallyfern::ResultRecord r;
        r.status = i % 29 == 0 ? tallyfern::ResultStatus::Error : tallyfern::ResultStatus::Ok;
        if (r.status == tallyfern::ResultStatus::Ok)
            r.value = static_cast<long long>(i * 7);
        else
            r.error = "Пустой ответ";
        r.collected_at = "2026-03-14T10:42:11+03:00";
        app->project_session().set_result(app->project_session().keywords()[i],
                                          tallyfern::Mode::Exact, r);
        app->project_session().set_result(app->project_session().keywords()[i],
                                          tallyfern::Mode::Phrase, r);
    }
    // Handles events left over from the setup, so that they are not charged to the first measured
    // refresh.
    QCoreApplication::processEvents();
    for (auto _ : state) {
        app->refresh_all_rows();
        // Inside the timing on purpose: work the refresh leaves to the event loop counts as well.
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_RefreshAllRows)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefreshOneRow(benchmark::State& state) {
    auto app = make_app();
    app->add_keywords(tallyfern::clean_phrases(pasted_text()));
    tallyfern::ResultRecord r;
    r.status = tallyfern::ResultStatus::Ok;
    r.value = 5;
    size_t i = 0;
    for (auto _ : state) {
        // The library chooses the iteration count, so the index wraps around the list. Events are
        // not processed in this loop, so only the direct calls are measured.
        app->project_session().set_result(app->project_session().keywords()[i % PHRASES],
                                          tallyfern::Mode::Exact, r);
        app->refresh_row(app->project_session().keywords()[i % PHRASES]);
        ++i;
    }
}
BENCHMARK(BM_RefreshOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Declared before the application, so the folder is deleted after the application object is
    // destroyed.
    QTemporaryDir dir;
    setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
    // Built before any benchmark creates a window. Qt removes the arguments it recognises from
    // argc and argv, and the benchmark library then parses the rest.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
