// Remote control and the legal notice: the check on its own thread, applying a manifest to the
// window, the pop-ups, the run gate, the news window and the legal notice dialog.
#include <QTimer>
#include <algorithm>

#include "collector/core/config.h"
#include "collector/remote/manifest.h"
#include "collector/ui/app.h"
#include "collector/ui/background_work.h"
#include "collector/ui/news_window.h"

namespace tallyfern {

namespace {

// How often, and how far apart, the legal notice waits for the first check.
constexpr int LEGAL_NOTICE_WAITS = 10;
constexpr int LEGAL_NOTICE_WAIT_MS = 300;

}  // namespace

void App::start_remote_control_check(bool force) {
    work_->checks().start([this, force] { _remote_control_worker(force); });
}

void App::_remote_control_worker(bool force) {
    const auto http = seams_.make_remote_http_client();
    CheckResult result =
        run_remote_check(*http, default_check_input(force), work_->checks().cancel_flag());
    // The window is closing: nothing to report to.
    if (work_->checks().cancelled()) return;
    if (result.failure_kind) log(check_in_failure_line(*result.failure_kind), "INFO");
    ui([this, manifest = std::move(result.manifest)] { _finish_remote_control_check(manifest); });
}

void App::_finish_remote_control_check(const Json& manifest) {
    remote_.check_came_back();
    if (manifest.is_object() && !manifest.empty()) {
        _apply_remote_manifest(manifest);
    } else {
        maybe_show_legal_notice();
    }
}

void App::_apply_remote_manifest(const Json& manifest) {
    const RemoteState& state = remote_.apply(manifest);
    if (const auto line = remote_status_line(state)) set_status(*line);
    // A later manifest may allow collection again; between runs the start button follows it
    // as the controls switch would set it.
    if (!running() && !loading_) run_row_->set_start_enabled(remote_.collection_allowed());
    update_resume_state();
    _show_remote_popups_if_needed();
    maybe_show_legal_notice();
}

void App::_show_remote_popups_if_needed() {
    for (const auto& popup :
         remote_popups(remote_.manifest(), remote_.state(), _seen_remote_ids())) {
        if (popup.warning) {
            dialogs_->show_warning(this, qs(popup.title), qs(popup.text));
        } else {
            dialogs_->show_info(this, qs(popup.title), qs(popup.text));
        }
        _mark_remote_seen(popup.id);
    }
}

std::vector<std::string> App::_seen_remote_ids() const {
    try {
        return seen_remote_ids(load_config());
    } catch (const std::exception&) {
        return {};
    }
}

void App::_mark_remote_seen(const std::string& item_id) {
    if (item_id.empty()) return;
    try {
        update_config([&item_id](Json& config) { remember_remote_id(config, item_id); });
    } catch (const std::exception&) {
        // Not stored: the item pops up again next time.
    }
}

bool App::_remote_gate_ok() {
    if (remote_.collection_allowed()) return true;
    dialogs_->show_warning(this, QStringLiteral("Tallyfern — сбор отключён"),
                           qs(gate_refusal_text(remote_.state())));
    return false;
}

void App::show_remote_news() {
    Json shown = remote_.manifest();
    if (remote_.manifest().empty()) {
        start_remote_control_check(true);
        shown = load_remote_cache(remote_cache_file()).manifest;
    }
    auto* window = new NewsWindow(
        news_view(shown, remote_.state().status), [this](const QUrl& url) { seams_.open_url(url); },
        [this] { guarded([this] { start_remote_control_check(true); }); }, this);
    window->show();
    news_window_ = window;
}

LegalPayload App::_current_legal_payload() const {
    return legal_payload(remote_.manifest());
}

void App::show_legal_notice() {
    dialogs_->show_info(this, QString::fromUtf8(LEGAL_INFORMATION_TITLE),
                        qs(_current_legal_payload().legal_text));
}

void App::maybe_show_legal_notice() {
    if (destroyed_) return;
    if (legal_notice_.dialog_open) {
        legal_notice_.retry_after_close = true;
        return;
    }
    if (!remote_.check_finished() && legal_notice_.wait_retries < LEGAL_NOTICE_WAITS) {
        ++legal_notice_.wait_retries;
        QTimer::singleShot(LEGAL_NOTICE_WAIT_MS, this,
                           [this] { guarded([this] { maybe_show_legal_notice(); }); });
        return;
    }
    try {
        const LegalPayload payload = _current_legal_payload();
        const int version = std::max(1, payload.version);
        if (legal_version_seen(load_config()) >= version) return;

        legal_notice_.dialog_open = true;
        bool accepted = false;
        try {
            accepted = dialogs_->ask_ok_cancel(this, qs(payload.title),
                                               qs(legal_dialog_text(payload)), BoxIcon::Warning);
        } catch (...) {
            legal_notice_.dialog_open = false;
            throw;
        }
        legal_notice_.dialog_open = false;

        if (!accepted) {
            // Declining ends the collector at once, without the usual closing steps.
            destroyed_ = true;
            if (seams_.destroy_window) seams_.destroy_window();
            return;
        }
        update_config([version](Json& config) { config[LEGAL_NOTICE_VERSION_KEY] = version; });
        if (legal_notice_.retry_after_close) {
            // A newer notice may have arrived while the dialog was on screen.
            legal_notice_.retry_after_close = false;
            QTimer::singleShot(0, this, [this] { guarded([this] { maybe_show_legal_notice(); }); });
        }
    } catch (const std::exception&) {
        // Not stored: the notice comes again at the next opportunity.
    }
}

}  // namespace tallyfern
