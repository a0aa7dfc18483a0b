// Renders the main window with a sample project (a few hundred keywords, some collected values,
// some errors, a few working rows) into a PNG: ui_window_screenshot <out.png>. Run under a
// display (xvfb-run) so fonts and styles are those of a real desktop. With "--minimum" after the
// file name the window is shown at its minimum size.
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collector/core/config.h"
#include "collector/core/project_db.h"
#include "collector/ui/app.h"
#include "tests/support/window_parts.h"

namespace {

// Stands in for a person at the dialogs so the run can save its project unattended. Boxes not
// overridden here keep the QtDialogs behaviour.
class AnswerYes : public tallyfern::QtDialogs {
  public:
    // Returned for every save request, so it has to be set before save_project_as() runs.
    QString path;
    QString ask_save_file(QWidget*, const QString&, const QString&, const QString&, const QString&,
                          const std::vector<tallyfern::FileType>&) override {
        return path;
    }
    // Left empty so that no info box waits for a click nobody will make.
    void show_info(QWidget*, const QString&, const QString&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    // Set before ensure_app_dirs() and the window, so that the data folder resolves inside the
    // temporary one and not in the user's own.
    setenv("XDG_DATA_HOME", dir.path().toUtf8().constData(), 1);
    tallyfern::ensure_app_dirs();
    QApplication application(argc, argv);

    auto dialogs = std::make_unique<AnswerYes>();
    dialogs->path = dir.path() + QStringLiteral("/Tallyfern/projects/Семантика_весна.tfproj");
    auto* d = dialogs.get();
    (void)d;
    tallyfern::App app(std::move(dialogs));
    app.seams().open_url = [](const QUrl&) {};

    const std::vector<std::string> heads = {"купить", "заказать", "доставка", "ремонт", "цена"};
    const std::vector<std::string> things = {
        "диван",       "холодильник", "стиральная машина", "ноутбук",
        "кондиционер", "велосипед",   "шины зимние",       "детская коляска",
        "смартфон",    "кофемашина",  "палатка",           "матрас",
        "пылесос",     "телевизор",   "электросамокат",    "газонокосилка"};
    // The empty tail keeps the bare phrase, such as "купить диван". In all, 16 things × 5 heads ×
    // 5 tails give 400 distinct phrases.
    const std::vector<std::string> tails = {"", " москва", " недорого", " спб", " отзывы"};
    std::vector<std::string> phrases;
    for (const auto& t : things)
        for (const auto& h : heads)
            for (const auto& tail : tails) phrases.push_back(h + " " + t + tail);
    widget<QCheckBox>(app, "mode_phrase")->setChecked(true);
    app.add_keywords(phrases);
    app.save_project_as();

    auto db = app.project();
    long long seed = 7;
    // A linear congruential generator with a fixed seed, so each run draws the same numbers. The
    // state stays below 2^31, so the product fits in a 64-bit long long.
    auto rnd = [&] { return seed = (seed * 1103515245 + 12345) % 2147483648LL; };
    // Integer division gives 400 * 2 / 3 = 266, so indexes 0 to 265 get results and the rest stay
    // without any.
    for (size_t i = 0; i < phrases.size() * 2 / 3; ++i) {
        const std::string& kw = phrases[i];
        // Ranges from 200 to 90199. The first draw is 1282168116, so base is 28316, the phrase
        // count 9438 and the exact count 2574; dividing by 11 rather than 3 keeps exact below
        // phrase.
        const long long base = 200 + rnd() % 90000;
        db->upsert_result(
            kw, "phrase", 29630, "year",
            tallyfern::ResultRecord{"\"" + kw + "\"", base / 3, tallyfern::ResultStatus::Ok, "",
                                    "https://direct.yandex.ru/registered/main.pl",
                                    "2026-03-14T10:" + std::string(i % 60 < 10 ? "0" : "") +
                                        std::to_string(i % 60) + ":12+03:00",
                                    "r1"});
        // Hits i = 5, 22, 39 and so on, 16 rows in all. These have a phrase value but an exact
        // error with no count.
        if (i % 17 == 5) {
            db->upsert_result(kw, "exact", 29630, "year",
                              tallyfern::ResultRecord{
                                  "\"!" + kw + "\"", std::nullopt, tallyfern::ResultStatus::Error,
                                  "Пустой ответ forecast для фразы", "", "", ""});
        } else {
            // Seconds run from 10 to 49, so they need no zero padding, unlike the minutes above.
            db->upsert_result(
                kw, "exact", 29630, "year",
                tallyfern::ResultRecord{
                    "\"!" + kw + "\"", base / 11, tallyfern::ResultStatus::Ok, "", "",
                    "2026-03-14T10:42:" + std::to_string(10 + i % 40) + "+03:00", "r1"});
        }
    }
    // The rows went straight into the database, so the window has to read them back before they
    // can show.
    app.reload_results_for_current_settings();
    // The six phrases right after the filled ones, indexes 266 to 271, which have no stored result
    // yet.
    std::vector<std::string> batch(phrases.begin() + static_cast<long>(phrases.size() * 2 / 3),
                                   phrases.begin() + static_cast<long>(phrases.size() * 2 / 3 + 6));
    app.mark_working_ui(batch, tallyfern::Mode::Exact);
    app.log("Загружен файл: /home/user/Семантика весна.xlsx. Исходных строк: 412");
    // Puts the start 1260 seconds, or 21 minutes, in the past.
    app.run_session().set_started_at(
        static_cast<double>(QDateTime::currentSecsSinceEpoch() - 1260));
    app.set_progress(static_cast<long long>(phrases.size() * 4 / 3), 2 * phrases.size(), 12, 150,
                     3120);
    app.show();
    if (argc > 2 && std::string(argv[2]) == "--minimum") app.resize(app.minimumSize());

    int rc = 0;
    // The delay lets the event loop lay out and paint the window before the grab. Capturing by
    // reference works because exec() below keeps these locals alive.
    QTimer::singleShot(900, &app, [&] {
        const QPixmap shot = app.grab();
        if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) rc = 1;
        QApplication::exit(rc);
    });
    QApplication::exec();
    // _Exit() skips destructors and need not flush stdio, so the streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(rc);
}
