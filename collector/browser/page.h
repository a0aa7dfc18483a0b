// The page interface: the browser page operations that the forecast protocol, the run engine
// and the manual hand-off need. The Playwright driver client implements it against real
// Chromium; tests implement it with a scripted fake. Names follow Playwright's.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallyfern {

using Json = nlohmann::ordered_json;

// Any failure reported by the browser side. The message is the driver's own text, so callers
// can recognise "navigating" or "changing the content" in it; detail() is the whole of it,
// with what the message leaves out (a script's stack, an action's call log) for diagnostics.
class PageError : public std::runtime_error {
  public:
    explicit PageError(const std::string& message) : std::runtime_error(message) {}
    PageError(const std::string& message, const std::string& detail)
        : std::runtime_error(message),
          detail_(detail == message ? nullptr : std::make_shared<const std::string>(detail)) {}
    std::string detail() const { return detail_ ? *detail_ : std::string(what()); }

  private:
    // Shared, so copying the exception stays free of allocation, as std::runtime_error's is.
    std::shared_ptr<const std::string> detail_;
};

// A driver call abandoned because the session was cancelled or closed (stop, window closing).
class PageCancelled : public PageError {
  public:
    using PageError::PageError;
};

class Page;

// A client-side selector bound to a page, resolved by the page at each call (as Playwright's
// locators are). Chaining builds selector strings; nothing is resolved until an action runs.
class Locator {
  public:
    Locator(Page* page, std::string selector) : page_(page), selector_(std::move(selector)) {}

    const std::string& selector() const { return selector_; }

    Locator first() const { return nth(0); }
    Locator nth(int index) const;
    Locator locator(const std::string& selector) const;

    int count() const;
    std::string input_value(std::optional<double> timeout_ms = std::nullopt) const;
    std::string inner_text(std::optional<double> timeout_ms = std::nullopt) const;
    std::optional<std::string> get_attribute(const std::string& name,
                                             std::optional<double> timeout_ms = std::nullopt) const;
    bool is_visible() const;
    void fill(const std::string& value, std::optional<double> timeout_ms = std::nullopt) const;
    void click(std::optional<double> timeout_ms = std::nullopt) const;
    void scroll_into_view_if_needed(std::optional<double> timeout_ms = std::nullopt) const;

  private:
    Page* page_;
    std::string selector_;
};

class Page {
  public:
    virtual ~Page() = default;

    // Address of the main frame after its last navigation.
    virtual std::string url() = 0;
    // Serialised markup of the main frame.
    virtual std::string content() = 0;
    // Runs a JavaScript function (its source text) with one JSON-like argument in the page,
    // awaits a returned promise and answers the JSON-like result.
    virtual Json evaluate(const std::string& function_source, const Json& arg = nullptr) = 0;
    // Navigates; wait_until is "domcontentloaded", "load" or "commit".
    virtual void goto_(const std::string& url, const std::string& wait_until = "domcontentloaded",
                       std::optional<double> timeout_ms = std::nullopt) = 0;
    virtual void wait_for_timeout(double ms) = 0;
    virtual void bring_to_front() = 0;
    virtual bool is_closed() = 0;

    Locator locator(const std::string& selector) { return Locator(this, selector); }
    // Role and accessible name; without exact the name matches case-insensitively as a part.
    Locator get_by_role(const std::string& role, const std::string& name, bool exact = false);

    // Selector operations behind Locator. Timeouts default to Playwright's 30 s.
    virtual int query_count(const std::string& selector) = 0;
    virtual std::string input_value(const std::string& selector,
                                    std::optional<double> timeout_ms) = 0;
    virtual std::string inner_text(const std::string& selector,
                                   std::optional<double> timeout_ms) = 0;
    virtual std::optional<std::string> get_attribute(const std::string& selector,
                                                     const std::string& name,
                                                     std::optional<double> timeout_ms) = 0;
    virtual bool is_visible(const std::string& selector) = 0;
    virtual void fill(const std::string& selector, const std::string& value,
                      std::optional<double> timeout_ms) = 0;
    virtual void click(const std::string& selector, std::optional<double> timeout_ms) = 0;
    virtual void scroll_into_view_if_needed(const std::string& selector,
                                            std::optional<double> timeout_ms) = 0;
};

}  // namespace tallyfern
