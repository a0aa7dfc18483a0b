/*
 * Builds selector strings and hands them to the page. A Locator holds no element: each action
 * passes the whole string to Page, which looks it up anew, so a locator can outlive changes of the
 * markup. Chained parts are joined with " >> " and narrow the match from left to right.
 */
#include "collector/browser/page.h"

namespace tallyfern {

// The index counts from 0: ".row" with index 2 becomes ".row >> nth=2".
Locator Locator::nth(int index) const {
    return Locator(page_, selector_ + " >> nth=" + std::to_string(index));
}

Locator Locator::locator(const std::string& selector) const {
    return Locator(page_, selector_ + " >> " + selector);
}

int Locator::count() const {
    return page_->query_count(selector_);
}

std::string Locator::input_value(std::optional<double> timeout_ms) const {
    return page_->input_value(selector_, timeout_ms);
}

std::string Locator::inner_text(std::optional<double> timeout_ms) const {
    return page_->inner_text(selector_, timeout_ms);
}

std::optional<std::string> Locator::get_attribute(const std::string& name,
                                                  std::optional<double> timeout_ms) const {
    return page_->get_attribute(selector_, name, timeout_ms);
}

bool Locator::is_visible() const {
    return page_->is_visible(selector_);
}

void Locator::fill(const std::string& value, std::optional<double> timeout_ms) const {
    page_->fill(selector_, value, timeout_ms);
}

void Locator::click(std::optional<double> timeout_ms) const {
    page_->click(selector_, timeout_ms);
}

void Locator::scroll_into_view_if_needed(std::optional<double> timeout_ms) const {
    page_->scroll_into_view_if_needed(selector_, timeout_ms);
}

Locator Page::get_by_role(const std::string& role, const std::string& name, bool exact) {
    // The driver reads the name as a JSON string; "i" matches a case-insensitive part,
    // "s" the exact, case-sensitive name.
    std::string quoted = Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Role button and name Save give internal:role=button[name="Save"i]. The JSON form escapes
    // quotes inside the name, which would otherwise end it early.
    return Locator(this, "internal:role=" + role + "[name=" + quoted + (exact ? "s" : "i") + "]");
}

}  // namespace tallyfern
