#include "collector/ui/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

namespace tallyfern {

QString file_type_filter(const std::vector<FileType>& types) {
    QStringList parts;
    for (const auto& t : types) parts << QStringLiteral("%1 (%2)").arg(t.name, t.patterns);
    return parts.join(QStringLiteral(";;"));
}

void QtDialogs::show_info(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::show_warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::show_error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                           BoxIcon icon) {
    QMessageBox box(icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Question, title,
                    text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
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
