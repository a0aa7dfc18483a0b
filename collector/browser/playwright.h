// A synchronous client of Playwright's driver (`node package/cli.js run-driver`): one driver
// process per client, its JSON messages framed by a 4-byte little-endian length on standard
// input and output, a reader thread that keeps the table of the driver's objects and routes
// answers by id and events by guid, and calls that block the calling thread until answered.
// Operation names follow Playwright's. Every failure is a PageError whose message is the
// driver's own text.
//
// A client serves one persistent context: closing that context (or destroying the client)
// ends the browser, the driver and the reader thread. No call waits forever: calls without a
// time limit of their own in the driver get one on the client side (PageTimeoutError).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/browser/page.h"

namespace tallyfern {

// A driver call that ran out of time ("Timeout 500ms exceeded.").
class PageTimeoutError : public PageError {
  public:
    using PageError::PageError;
};

// The driver folder (`node` or `node.exe` and `package/cli.js`): TALLYFERN_PLAYWRIGHT_DRIVER,
// else the Playwright package inside the work folder's `.venv`.
std::filesystem::path playwright_driver_dir();

struct Viewport {
    int width = 0;
    int height = 0;
};

struct LaunchOptions {
    std::filesystem::path user_data_dir;
    std::string executable_path;  // "" = the driver's own Chromium
    std::vector<std::string> args;
    bool headless = false;
    std::optional<Viewport> viewport;  // none = the driver's default
    bool accept_downloads = false;     // false = the driver's default
    double timeout_ms = 60000;
};

class Connection;  // the driver process, the reader thread and the object table

class PlaywrightPage : public Page {
    struct Key {};

  public:
    PlaywrightPage(Key, std::shared_ptr<Connection> connection, std::string guid);

    std::string url() override;
    std::string content() override;
    Json evaluate(const std::string& function_source, const Json& arg = nullptr) override;
    void goto_(const std::string& url, const std::string& wait_until = "domcontentloaded",
               std::optional<double> timeout_ms = std::nullopt) override;
    void wait_for_timeout(double ms) override;
    void bring_to_front() override;
    bool is_closed() override;

    int query_count(const std::string& selector) override;
    std::string input_value(const std::string& selector, std::optional<double> timeout_ms) override;
    std::string inner_text(const std::string& selector, std::optional<double> timeout_ms) override;
    std::optional<std::string> get_attribute(const std::string& selector, const std::string& name,
                                             std::optional<double> timeout_ms) override;
    bool is_visible(const std::string& selector) override;
    void fill(const std::string& selector, const std::string& value,
              std::optional<double> timeout_ms) override;
    void click(const std::string& selector, std::optional<double> timeout_ms) override;
    void scroll_into_view_if_needed(const std::string& selector,
                                    std::optional<double> timeout_ms) override;

    // Closes this page (the window's tab); the context stays open.
    void close();
    const std::string& guid() const { return guid_; }

  private:
    friend class BrowserContext;
    Json frame_call(const std::string& method, Json params, std::optional<double> timeout_ms);
    std::string main_frame();

    std::shared_ptr<Connection> connection_;
    std::string guid_;
};

class BrowserContext {
    struct Key {};

  public:
    BrowserContext(Key, std::shared_ptr<Connection> connection, std::string guid);
    // Closes the context and ends the driver; failures are ignored here.
    ~BrowserContext();
    BrowserContext(const BrowserContext&) = delete;
    BrowserContext& operator=(const BrowserContext&) = delete;

    // Open pages in the order they appeared (pages the user closed are gone). Answers from the
    // client's own table: no driver round trip, so it can be polled.
    std::vector<std::shared_ptr<PlaywrightPage>> pages();
    std::shared_ptr<PlaywrightPage> new_page();
    // Removes every cookie of every site; other site data stays.
    void clear_cookies();
    // Closes the context (for a persistent context: the browser), then ends the driver and the
    // reader thread. Closing a context that is already gone is not an error. Bounded: a driver
    // that does not answer the close within 10 s is killed (the error is still reported).
    void close();
    // Any thread: every waiting and later call on this context, its pages and its driver fails
    // at once with PageCancelled (page.h); only close() still works.
    void cancel();
    bool is_closed();
    // Process id of the driver's supervising process; for diagnostics and tests.
    long driver_pid() const;

  private:
    friend class Playwright;
    friend std::unique_ptr<BrowserContext> launch_persistent_context(const LaunchOptions&,
                                                                     const std::filesystem::path&);
    static std::unique_ptr<BrowserContext> launch(const std::shared_ptr<Connection>& connection,
                                                  const LaunchOptions& options);
    std::shared_ptr<PlaywrightPage> page_for(const std::string& guid);

    std::shared_ptr<Connection> connection_;
    std::string guid_;
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<PlaywrightPage>> page_objects_;
};

class Playwright {
  public:
    // Starts the driver and initializes the connection. Throws PageError.
    explicit Playwright(const std::filesystem::path& driver_dir = playwright_driver_dir());
    // Ends the browser, the driver and the reader thread.
    ~Playwright();
    Playwright(const Playwright&) = delete;
    Playwright& operator=(const Playwright&) = delete;

    std::unique_ptr<BrowserContext> launch_persistent_context(const LaunchOptions& options);
    long driver_pid() const;

  private:
    std::shared_ptr<Connection> connection_;
};

// Starts a driver of its own for one persistent context; closing the context ends it.
std::unique_ptr<BrowserContext> launch_persistent_context(
    const LaunchOptions& options,
    const std::filesystem::path& driver_dir = playwright_driver_dir());

}  // namespace tallyfern
