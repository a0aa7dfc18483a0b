#include "collector/ui/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

// Resources of a static library are registered by hand (outside any namespace).
static void init_translation_resource() {
    // The macro declares a function in the scope where it is used; inside tallyfern the name would
    // not match the generated one and the link would fail.
    Q_INIT_RESOURCE(tallyfern_qt_translations);
}

namespace tallyfern {

bool install_qt_translation() {
    // Carried inside the program (a resource), so the Windows build needs no translation files.
    static QTranslator* translator = nullptr;
    // The pointer is set only after a successful install, so a failed call can be repeated, while
    // a call after success does not install a second translator.
    if (translator) return true;
    // Registration must come before load, or the ":/" path is not found.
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
    // With name "Text" and patterns "*.txt *.csv" this gives "Text (*.txt *.csv)". The
    // two-argument arg fills both places in one pass, so a "%2" inside a name is not replaced.
    for (const auto& t : types) parts << QStringLiteral("%1 (%2)").arg(t.name, t.patterns);
    return parts.join(QStringLiteral(";;"));
}

namespace {

// Texts in boxes are plain: an error message or a remote notice with markup in it must show as
// written, and never as a link the box would open.
int run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
            QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button,
            QMessageBox::StandardButton escape_button = QMessageBox::NoButton) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // The boxes name their buttons themselves, so they read Russian whatever the system language
    // and whether or not Qt's translation could be loaded.
    const std::pair<QMessageBox::StandardButton, const char16_t*> labels[] = {
        {QMessageBox::Ok, u"ОК"},
        {QMessageBox::Yes, u"Да"},
        {QMessageBox::No, u"Нет"},
        {QMessageBox::Cancel, u"Отмена"}};
    // box.button gives null for a button the box does not have, so one table serves every
    // combination.
    for (const auto& [button, label] : labels)
        if (QAbstractButton* b = box.button(button)) b->setText(QString::fromUtf16(label));
    box.setDefaultButton(default_button);
    // Left unset, Qt chooses the escape button itself; in a box with a single button it is that
    // button.
    if (escape_button != QMessageBox::NoButton) box.setEscapeButton(escape_button);
    return box.exec();
}

}  // namespace

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text) {
    run_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::show_warning(QWidget* parent, const QString& title, const QString& text) {
    run_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    run_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                           BoxIcon icon) {
    // Enter answers Yes, while Escape or closing the box answers No. Just BoxIcon::Warning changes
    // the sign; Info and Error show the question mark too.
    return run_box(parent, icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Question,
                   title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
                   QMessageBox::No) == QMessageBox::Yes;
}

bool QtDialogs::ask_ok_cancel(QWidget* parent, const QString& title, const QString& text,
                              BoxIcon icon) {
    return run_box(parent, icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Question,
                   title, text, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok,
                   QMessageBox::Cancel) == QMessageBox::Ok;
}

int QtDialogs::ask_choice(QWidget* parent, const QString& title, const QString& text,
                          const std::vector<QString>& buttons, BoxIcon icon) {
    QMessageBox box(icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Question, title,
                    text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    std::vector<QPushButton*> pressed;
    for (const QString& label : buttons)
        pressed.push_back(box.addButton(label, QMessageBox::ActionRole));
    if (!pressed.empty()) box.setDefaultButton(pressed.front());
    box.exec();
    for (std::size_t i = 0; i < pressed.size(); ++i)
        if (box.clickedButton() == pressed[i]) return static_cast<int>(i);
    return -1;
}

QString QtDialogs::ask_open_file(QWidget* parent, const QString& title, const QString& dir,
                                 const std::vector<FileType>& types) {
    return QFileDialog::getOpenFileName(parent, title, dir, file_type_filter(types));
}

QString QtDialogs::ask_save_file(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& initial_name, const QString& default_suffix,
                                 const std::vector<FileType>& types) {
    // Built by hand because the static getSaveFileName takes no default suffix.
    QFileDialog dialog(parent, title, dir, file_type_filter(types));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt adds this to a typed name without a suffix: "report" with "tfproj" comes back from
    // selectedFiles as "report.tfproj".
    dialog.setDefaultSuffix(default_suffix);
    // An absolute initial_name replaces dir here, since filePath returns absolute names unchanged.
    dialog.selectFile(QDir(dir).filePath(initial_name));
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace tallyfern
