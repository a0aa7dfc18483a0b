// A scripted page for unit tests of code that works on a browser page: every answer is set by
// the test beforehand, every call is logged in order. A run's worker may use it while the test
// changes it: every operation holds `mutex`, and a test changes fields under `locked(...)`.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collector/browser/page.h"

namespace tallyfern::test {

class FakePage : public Page {
  public:
    // The page's answers.
    std::recursive_mutex mutex;
    // Runs `change` while no operation of the page is under way.
    template <class F>
    void locked(F&& change) {
        std::lock_guard lock(mutex);
        change();
    }

    std::string current_url = "about:blank";
    std::string markup;
    // content() throws these first, one per call, before it answers `markup`.
    std::deque<std::string> content_errors;
    // A closed page fails every operation with Playwright's text.
    bool closed = false;
    // evaluate(source, arg); null when not set.
    std::function<Json(const std::string&, const Json&)> on_evaluate;
    // When set, they answer url() and content() (the page changing while a worker polls).
    std::function<std::string()> on_url;
    std::function<std::string()> on_content;
    // goto(url, wait_until); by default the address simply changes.
    std::function<void(const std::string&, const std::string&)> on_goto;
    std::map<std::string, int> counts;              // query_count per selector, 0 when absent
    std::map<std::string, std::string> values;      // input_value and inner_text per selector
    std::map<std::string, std::string> attributes;  // key: selector + "|" + attribute name
    std::map<std::string, bool> visible;
    // An operation on one of these selectors throws a PageError with this message.
    std::map<std::string, std::string> failing;
    // A wait_for_timeout throws this when set.
    std::string wait_error;

    // What was asked, in order: "url", "content", "evaluate", "goto <url>", "wait 250",
    // "bring_to_front", "count <sel>", "input_value <sel> <timeout>", "inner_text <sel>",
    // "get_attribute <sel> <name>", "is_visible <sel>", "fill <sel>", "click <sel>",
    // "scroll <sel>".
    std::vector<std::string> calls;
    std::vector<double> waits;
    std::vector<std::pair<std::string, std::string>> filled;  // (selector, value)
    std::vector<std::string> clicked;
    std::vector<std::pair<std::string, Json>> evaluated;  // (source, arg)

    static constexpr const char* CLOSED_MESSAGE = "Target page, context or browser has been closed";

    std::string url() override {
        std::lock_guard lock(mutex);
        calls.push_back("url");
        return on_url ? on_url() : current_url;
    }
    std::string content() override {
        std::lock_guard lock(mutex);
        check("content");
        if (!content_errors.empty()) {
            std::string message = content_errors.front();
            content_errors.pop_front();
            throw PageError(message);
        }
        return on_content ? on_content() : markup;
    }
    Json evaluate(const std::string& source, const Json& arg = nullptr) override {
        std::lock_guard lock(mutex);
        check("evaluate");
        evaluated.emplace_back(source, arg);
        return on_evaluate ? on_evaluate(source, arg) : Json();
    }
    void goto_(const std::string& url, const std::string& wait_until = "domcontentloaded",
               std::optional<double> = std::nullopt) override {
        std::lock_guard lock(mutex);
        check("goto " + url);
        if (on_goto) {
            on_goto(url, wait_until);
        } else {
            current_url = url;
        }
    }
    void wait_for_timeout(double ms) override {
        std::lock_guard lock(mutex);
        check("wait " + number(ms));
        waits.push_back(ms);
        if (!wait_error.empty()) throw PageError(wait_error);
    }
    void bring_to_front() override {
        std::lock_guard lock(mutex);
        check("bring_to_front");
    }
    bool is_closed() override {
        std::lock_guard lock(mutex);
        return closed;
    }

    int query_count(const std::string& selector) override {
        std::lock_guard lock(mutex);
        check("count " + selector, selector);
        auto it = counts.find(selector);
        return it == counts.end() ? 0 : it->second;
    }
    std::string input_value(const std::string& selector, std::optional<double> timeout) override {
        std::lock_guard lock(mutex);
        check("input_value " + selector + " " + (timeout ? number(*timeout) : "-"), selector);
        return values.count(selector) ? values[selector] : "";
    }
    std::string inner_text(const std::string& selector, std::optional<double>) override {
        std::lock_guard lock(mutex);
        check("inner_text " + selector, selector);
        return values.count(selector) ? values[selector] : "";
    }
    std::optional<std::string> get_attribute(const std::string& selector, const std::string& name,
                                             std::optional<double>) override {
        std::lock_guard lock(mutex);
        check("get_attribute " + selector + " " + name, selector);
        auto it = attributes.find(selector + "|" + name);
        if (it == attributes.end()) return std::nullopt;
        return it->second;
    }
    bool is_visible(const std::string& selector) override {
        std::lock_guard lock(mutex);
        check("is_visible " + selector, selector);
        auto it = visible.find(selector);
        return it != visible.end() && it->second;
    }
    void fill(const std::string& selector, const std::string& value,
              std::optional<double>) override {
        std::lock_guard lock(mutex);
        check("fill " + selector, selector);
        filled.emplace_back(selector, value);
    }
    void click(const std::string& selector, std::optional<double>) override {
        std::lock_guard lock(mutex);
        check("click " + selector, selector);
        clicked.push_back(selector);
    }
    void scroll_into_view_if_needed(const std::string& selector, std::optional<double>) override {
        std::lock_guard lock(mutex);
        check("scroll " + selector, selector);
    }

    // How many calls begin with this text.
    int count_calls(const std::string& prefix) const {
        int n = 0;
        for (const auto& call : calls) n += call.rfind(prefix, 0) == 0;
        return n;
    }

  private:
    static std::string number(double value) {
        std::string text = std::to_string(value);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
    void check(const std::string& call, const std::string& selector = "") {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        if (closed) throw PageError(CLOSED_MESSAGE);
        if (!selector.empty()) {
            auto it = failing.find(selector);
            if (it != failing.end()) throw PageError(it->second);
        }
    }
};

}  // namespace tallyfern::test
