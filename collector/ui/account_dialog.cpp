// The "Аккаунт Яндекса" dialog and the common start and end of its three tools. The tools'
// bodies run on a thread of their own and reach the window only through AccountToolHost,
// which posts every call to the GUI thread.
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

#include "collector/browser/account_tools.h"
#include "collector/core/config.h"
#include "collector/forecast/hosts.h"
#include "collector/ui/account_texts.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"

namespace tallyfern {

namespace {

class AppAccountHost : public AccountToolHost {
  public:
    // box_title: the title of the running tool's outcome boxes.
    AppAccountHost(App* app, const char* box_title) : app_(app), title_(qs(box_title)) {}

    void log(const std::string& message, const std::string& level) override {
        app_->log(message, level);
    }
    void set_status(const std::string& text) override { app_->set_status(text); }
    void show_info(const std::string& text) override {
        App* app = app_;
        app_->ui([app, title = title_, text] { app->dialogs().show_info(app, title, qs(text)); });
    }
    void show_error(const std::string& text) override {
        App* app = app_;
        app_->ui([app, title = title_, text] { app->dialogs().show_error(app, title, qs(text)); });
    }
    void tool_finished() override { app_->account_tool_finished(); }

  private:
    App* app_;
    QString title_;
};

// Built anew for each tool start, so both addresses come from the host functions as they answer at
// that moment.
AccountToolOptions tool_options() {
    AccountToolOptions options = default_account_tool_options();
    options.account_url = account_origin() + "/profile";
    options.fallback_url = direct_origin() + "/";
    return options;
}

}  // namespace

void App::install_account_tools() {
    seams_.account_browser_tool = [this](AccountToolHost& host) {
        AccountToolOptions options = tool_options();
        options.stop_requested = [this] { return work_->account_tool_closing(); };
        account_browser_worker(host, options);
    };
    seams_.logout_tool = [](AccountToolHost& host) { logout_yandex_worker(host, tool_options()); };
    seams_.reset_profile_tool = [](AccountToolHost& host) {
        reset_chromium_profile_worker(host, tool_options());
    };
}

void App::account_tool_finished() {
    account_browser_active_ = false;
    ui([this] {
        if (!running()) toolbar_->set_account_enabled(true);
    });
}

void App::show_yandex_account_dialog() {
    if (running()) {
        dialogs_->show_warning(this, qs(ACCOUNT_TITLE), qs(ACCOUNT_RUN_ACTIVE_TEXT));
        return;
    }
    if (account_browser_active_) {
        dialogs_->show_info(this, qs(ACCOUNT_TITLE), qs(ACCOUNT_TOOL_ACTIVE_TEXT));
        return;
    }
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(qs(ACCOUNT_TITLE));
    // Modal for the whole application without a nested event loop.
    dialog->setWindowModality(Qt::ApplicationModal);
    auto* box = new QVBoxLayout(dialog);
    box->setContentsMargins(16, 16, 16, 16);
    box->setSizeConstraint(QLayout::SetFixedSize);  // not resizable

    auto* heading = new QLabel(qs(ACCOUNT_TITLE), dialog);
    QFont heading_font(QStringLiteral("Segoe UI"), 12);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    auto* text = new QLabel(qs(account_dialog_text(profile_path_display())), dialog);
    text->setWordWrap(true);
    text->setFixedWidth(520);
    // A wrapped label does not tell a fixed-size layout its height at this width; without it
    // the dialog cuts the text off after a line or two.
    text->setMinimumHeight(text->heightForWidth(520));
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    box->addWidget(heading);
    box->addSpacing(8);
    box->addWidget(text);
    box->addSpacing(12);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* open = new QPushButton(qs(ACCOUNT_OPEN_BUTTON), dialog);
    auto* logout = new QPushButton(qs(ACCOUNT_LOGOUT_BUTTON), dialog);
    auto* reset = new QPushButton(qs(ACCOUNT_RESET_BUTTON), dialog);
    auto* close = new QPushButton(qs(ACCOUNT_CLOSE_BUTTON), dialog);
    open->setObjectName(QStringLiteral("account_open"));
    logout->setObjectName(QStringLiteral("account_logout"));
    reset->setObjectName(QStringLiteral("account_reset"));
    close->setObjectName(QStringLiteral("account_close"));
    row->addWidget(open);
    row->addWidget(logout);
    row->addWidget(reset);
    row->addStretch(1);
    row->addWidget(close);
    box->addLayout(row);

    connect(open, &QPushButton::clicked, this,
            [this, dialog] { guarded([&] { open_yandex_account_browser(dialog); }); });
    connect(logout, &QPushButton::clicked, this,
            [this, dialog] { guarded([&] { logout_yandex_session(dialog); }); });
    connect(reset, &QPushButton::clicked, this,
            [this, dialog] { guarded([&] { reset_chromium_profile(dialog); }); });
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    account_dialog_ = dialog;
    dialog->show();
}

void App::open_yandex_account_browser(QWidget* dialog) {
    if (running() || account_browser_active_) return;
    start_account_tool(dialog, seams_.account_browser_tool, ACCOUNT_TITLE,
                       ACCOUNT_OPEN_START_STATUS, ACCOUNT_OPEN_START_LOG);
}

void App::logout_yandex_session(QWidget* dialog) {
    if (running() || account_browser_active_) return;
    if (!dialogs_->ask_yes_no(dialog ? dialog : this, qs(LOGOUT_CONFIRM_TITLE),
                              qs(LOGOUT_CONFIRM_TEXT), BoxIcon::Warning))
        return;
    start_account_tool(dialog, seams_.logout_tool, ACCOUNT_TITLE, LOGOUT_START_STATUS, nullptr);
}

void App::reset_chromium_profile(QWidget* dialog) {
    if (running() || account_browser_active_) return;
    if (!dialogs_->ask_yes_no(dialog ? dialog : this, qs(RESET_CONFIRM_TITLE),
                              qs(reset_confirm_text(profile_path_display())), BoxIcon::Warning))
        return;
    start_account_tool(dialog, seams_.reset_profile_tool, RESET_CONFIRM_TITLE, RESET_START_STATUS,
                       nullptr);
}

void App::start_account_tool(QWidget* dialog, const std::function<void(AccountToolHost&)>& body,
                             const char* box_title, const char* status, const char* log_line) {
    if (dialog) dialog->close();
    account_browser_active_ = true;
    toolbar_->set_account_enabled(false);
    set_status(status);
    if (log_line) log(log_line);
    // One tool at a time: the previous thread has already reported its end.
    account_host_ = std::make_shared<AppAccountHost>(this, box_title);
    work_->start_account_tool([host = account_host_, body] { body(*host); });
}

}  // namespace tallyfern
