// Every message box, question and file dialog of the window goes through this interface, so
// tests can answer them without a modal loop. App owns one; QtDialogs is the real one.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

class QWidget;

namespace tallyfern {

struct FileType {
    QString name;      // "Tallyfern Project"
    QString patterns;  // "*.tfproj" (blank-separated)
};

enum class BoxIcon { Info, Warning, Error, Question };

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    // A yes/no question; icon is Question unless the caller wants the warning sign.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                            BoxIcon icon = BoxIcon::Question) = 0;
    // An OK/Cancel question (OK is the default); closing the box counts as Cancel. Without an
    // override it is asked as a yes/no question.
    virtual bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text,
                               BoxIcon icon = BoxIcon::Question) {
        return ask_yes_no(parent, title, text, icon);
    }
    // A question answered by one of its own buttons (the first is the default): the index of
    // the button pressed, -1 when the box was closed without one. Without an override the
    // default button is taken.
    virtual int ask_choice(QWidget* parent, const QString& title, const QString& text,
                           const std::vector<QString>& buttons, BoxIcon icon = BoxIcon::Question) {
        (void)parent, (void)title, (void)text, (void)icon;
        return buttons.empty() ? -1 : 0;
    }
    // Empty result: cancelled.
    virtual QString ask_open_file(QWidget* parent, const QString& title, const QString& dir,
                                  const std::vector<FileType>& types) = 0;
    // default_suffix is added when the chosen name has none (without the dot, e.g. "tfproj").
    virtual QString ask_save_file(QWidget* parent, const QString& title, const QString& dir,
                                  const QString& initial_name, const QString& default_suffix,
                                  const std::vector<FileType>& types) = 0;
};

// The real dialogs: QMessageBox and QFileDialog.
class QtDialogs : public Dialogs {
  public:
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    void show_warning(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                    BoxIcon icon) override;
    bool ask_ok_cancel(QWidget* parent, const QString& title, const QString& text,
                       BoxIcon icon) override;
    int ask_choice(QWidget* parent, const QString& title, const QString& text,
                   const std::vector<QString>& buttons, BoxIcon icon) override;
    QString ask_open_file(QWidget* parent, const QString& title, const QString& dir,
                          const std::vector<FileType>& types) override;
    QString ask_save_file(QWidget* parent, const QString& title, const QString& dir,
                          const QString& initial_name, const QString& default_suffix,
                          const std::vector<FileType>& types) override;
};

// Installs Qt's own Russian translation (file dialogs, standard buttons, context menus) from the
// program's resources; false when it cannot be loaded (Qt then stays English).
bool install_qt_translation();

// "Name (*.a *.b);;Other (*.*)" as QFileDialog wants it.
QString file_type_filter(const std::vector<FileType>& types);

}  // namespace tallyfern
