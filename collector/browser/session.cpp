#include "collector/browser/session.h"

#include <mutex>

#include "collector/browser/profile.h"

namespace tallyfern {
namespace {

class PlaywrightBrowserSession final : public BrowserSession {
  public:
    PlaywrightBrowserSession(std::unique_ptr<BrowserContext> context,
                             std::shared_ptr<PlaywrightPage> page)
        : context_(std::move(context)), page_(std::move(page)) {}
    ~PlaywrightBrowserSession() override { close(); }

    Page& page() override { return *page_; }

    void close() override {
        std::lock_guard lock(close_mutex_);
        if (closed_) return;
        closed_ = true;
        // Cancel first, so a call waiting on another thread comes back now, not when the
        // browser has gone.
        context_->cancel();
        try {
            context_->close();
        } catch (...) {
            // close() has killed the driver when it had to; nothing is left to do.
        }
    }

    void cancel() override { context_->cancel(); }

  private:
    std::unique_ptr<BrowserContext> context_;
    std::shared_ptr<PlaywrightPage> page_;
    std::mutex close_mutex_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<BrowserSession> launch_browser_session(const LaunchOptions& options) {
    std::unique_ptr<BrowserContext> context = launch_persistent_context(options);
    // Without a page there is no session; the context's destructor ends the browser.
    std::shared_ptr<PlaywrightPage> page = working_page(*context);
    return std::make_unique<PlaywrightBrowserSession>(std::move(context), std::move(page));
}

}  // namespace tallyfern
