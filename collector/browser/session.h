// One run's browser as the run engine sees it: a working page, a way to abandon every driver
// call at once (stop) and a close that always comes back. The engine codes against this
// interface, so its tests can run on a scripted page and script launch and close failures.
#pragma once

#include <functional>
#include <memory>

#include "collector/browser/page.h"
#include "collector/browser/playwright.h"

namespace tallyfern {

// One run's browser: the persistent context and its working page.
class BrowserSession {
  public:
    virtual ~BrowserSession() = default;
    virtual Page& page() = 0;   // the working page (first page of the context, else a new one)
    virtual void close() = 0;   // never throws, idempotent, bounded in time (own limit, then
                                // the driver is killed); wakes every waiting call
    virtual void cancel() = 0;  // any thread: every waiting and later call on this session
                                // fails at once with PageCancelled; the browser stays until close
};

// Starts the driver and a persistent context with these options and takes its working page.
// Throws PageError (or std::runtime_error) on failure.
std::unique_ptr<BrowserSession> launch_browser_session(const LaunchOptions& options);
using BrowserSessionFactory = std::function<std::unique_ptr<BrowserSession>(const LaunchOptions&)>;

}  // namespace tallyfern
