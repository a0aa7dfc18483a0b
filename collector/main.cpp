// The collector: one window, one controller; with a command, the same program without a window.
#include <QApplication>
#include <QStyleFactory>
#include <string>

#include "collector/cli/cli.h"
#include "collector/core/config.h"
#include "collector/ui/app.h"
#include "collector/ui/dialogs.h"

int main(int argc, char** argv) {
    if (tallyfern::is_command_line(argc, argv)) return tallyfern::run_command_line(argc, argv);
    std::string dirs_error;
    try {
        tallyfern::ensure_app_dirs();
    } catch (const std::exception& e) {
        dirs_error = e.what();
    }

    QApplication application(argc, argv);
    // Qt's own dialogs and buttons speak Russian, as the rest of the window.
    tallyfern::install_qt_translation();
    if (QStyleFactory::keys().contains(QStringLiteral("windowsvista"), Qt::CaseInsensitive)) {
        QApplication::setStyle(QStringLiteral("windowsvista"));  // a failure leaves the default
    }
    if (!dirs_error.empty()) {
        tallyfern::QtDialogs().show_error(nullptr, QStringLiteral("Tallyfern"),
                                          QStringLiteral("Не удалось создать рабочую папку:\n") +
                                              QString::fromStdString(dirs_error));
        return 1;
    }

    // The window ends every thread it started before it goes (closing joins them; its
    // destructor joins whatever is left), so the program ends as any other: normally.
    tallyfern::App app;
    app.show();
    return QApplication::exec();
}
