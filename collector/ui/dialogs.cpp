#include "collector/ui/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

// Resources of a static library are registered by hand (outside any namespace).
static void init_translation_resource() {
    Q_INIT_RESOURCE(tallyfern_qt_translations);
}

namespace tallyfern {

namespace {

// The boxes name their buttons themselves, so they read Russian whatever the system language
// and whether or not Qt's translation could be loaded.
QMessageBox::StandardButton run_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                    const QString& text, bool yes_no) {
    QMessageBox box(icon, title, text,
                    yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    if (yes_no) {
        box.button(QMessageBox::Yes)->setText(QStringLiteral("Да"));
        box.button(QMessageBox::No)->setText(QStringLiteral("Нет"));
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.button(QMessageBox::Ok)->setText(QStringLiteral("ОК"));
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

bool install_qt_translation() {
    // Carried inside the program (a resource), so the Windows build needs no translation files.
    static QTranslator* translator = nullptr;
    if (translator) return true;
    init_translation_resource();
    auto* candidate = new QTranslator(QCoreApplication::instance());
    if (!candidate->load(QStringLiteral(":/tallyfern/translations/qtbase_ru.qm"))) {
        delete candidate;
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

QString file_type_filter(const std::vector<FileType>& types) {
    QStringList parts;
    for (const auto& t : types) parts << QStringLiteral("%1 (%2)").arg(t.name, t.patterns);
    return parts.join(QStringLiteral(";;"));
}

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text) {
    run_box(QMessageBox::Information, parent, title, text, false);
}

void QtDialogs::show_warning(QWidget* parent, const QString& title, const QString& text) {
    run_box(QMessageBox::Warning, parent, title, text, false);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    run_box(QMessageBox::Critical, parent, title, text, false);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                           BoxIcon icon) {
    return run_box(icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Question, parent,
                   title, text, true) == QMessageBox::Yes;
}

QString QtDialogs::ask_open_file(QWidget* parent, const QString& title, const QString& dir,
                                 const std::vector<FileType>& types) {
    return QFileDialog::getOpenFileName(parent, title, dir, file_type_filter(types));
}

QString QtDialogs::ask_save_file(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& initial_name, const QString& default_suffix,
                                 const std::vector<FileType>& types) {
    QFileDialog dialog(parent, title, dir, file_type_filter(types));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(default_suffix);
    dialog.selectFile(QDir(dir).filePath(initial_name));
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace tallyfern
