#include "ui_test_support.h"

#include <QPlainTextEdit>

#include "collector/ui/results_model.h"

namespace tallyfern::test {

QStringList AppTest::log_lines() const {
    flush();
    return part<QPlainTextEdit>("output")->toPlainText().split(QLatin1Char('\n'),
                                                               Qt::SkipEmptyParts);
}

std::vector<std::string> AppTest::table_column(int column) const {
    std::vector<std::string> out;
    for (int r = 0; r < table_model(*app).rowCount(); ++r)
        out.push_back(table_model(*app).cell(r, column).toStdString());
    return out;
}

}  // namespace tallyfern::test

// Leaks inside the system libraries under Qt (fontconfig's caches and the like) are not ours;
// the sanitizer reads these at start-up, independently of how the test is launched.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libQt6Gui.so\nleak:libQt6Core.so\n"
           "leak:libQt6Widgets.so\nleak:libxkbcommon.so\n";
}
