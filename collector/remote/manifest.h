// What a remote-control manifest means for this collector: pure rules over the JSON the
// check-in returned (or the cache kept). No Qt, no network, no files; any thread.
//
// A member of the wrong type counts as absent everywhere: a `runtime` that is a list is no
// runtime, a `status` that is a number is no status, a missing text is empty.
#pragma once

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collector/core/identity.h"
#include "collector/core/json_text.h"

namespace tallyfern {

// The product key a manifest must carry; any other answer is ignored.
inline constexpr std::string_view REMOTE_PRODUCT = "kavo_collector";
inline constexpr const char* REMOTE_SEEN_IDS_KEY = "remote_seen_ids";
inline constexpr std::size_t REMOTE_SEEN_IDS_KEPT = 100;

// ---- reading members ----

// object[key] when object is an object and the member is a text; otherwise "".
std::string member_text(const Json& object, std::string_view key);
// object[key] when both are objects; otherwise an empty object.
const Json& member_object(const Json& object, std::string_view key);
// An absolute web address (http or https with a host) that a button may open.
bool is_web_address(std::string_view text);

// ---- versions ----

// Every run of decimal digits, the first four of them, as integers; {0} without digits.
std::vector<long long> version_tuple(std::string_view text);
// Whether version a is older than b (element by element; a prefix is the older one).
bool version_older(std::string_view a, std::string_view b);

// ---- the state a manifest sets ----

struct RemoteState {
    std::string status = "normal";  // "normal", "warning" or "disabled"
    std::string minimum;            // version / minimum
    std::string latest;             // version / latest
    std::string download_url;       // version / download_url, as given
    bool version_blocked = false;   // minimum set and this version older
    bool update_available = false;  // latest newer than this version
    bool collection_allowed = true;
    std::string notice_text;  // runtime title and message, trimmed, a blank line between
};

RemoteState read_remote_state(const Json& manifest, std::string_view app_version = APP_VERSION);

// What a window knows of the remote control: the manifest applied last, what it says, and
// whether the first check has come back. Changed on the window's thread; whether collection is
// allowed may be read on any.
class RemoteView {
  public:
    // Takes a manifest in and gives what it says.
    const RemoteState& apply(const Json& manifest);
    void check_came_back() { check_finished_ = true; }

    const Json& manifest() const { return manifest_; }
    const RemoteState& state() const { return state_; }
    bool collection_allowed() const { return collection_allowed_; }
    bool check_finished() const { return check_finished_; }

  private:
    Json manifest_ = Json::object();
    RemoteState state_;
    std::atomic<bool> collection_allowed_{true};
    bool check_finished_ = false;
};

// The main window's status line for a manifest, or nullopt when it leaves the line alone.
std::optional<std::string> remote_status_line(const RemoteState& state);
// The news window's words for a remote status.
std::string remote_status_text(std::string_view status);
// The text of the box that refuses a run while collection is not allowed.
std::string gate_refusal_text(const RemoteState& state);

// ---- pop-ups ----

struct RemotePopup {
    std::string id;
    std::string title;
    std::string text;
    bool warning = false;
};

// The pop-ups one application of a manifest shows, in order: the runtime notice (when it asks
// to pop up, has an id not seen and a text), then the first feed item asking to pop up whose
// id is not seen (the notice's id counts as seen). At most one feed item per application.
std::vector<RemotePopup> remote_popups(const Json& manifest, const RemoteState& state,
                                       const std::vector<std::string>& seen_ids);
// The seen ids stored in a configuration object (texts only; empty when not a list).
std::vector<std::string> seen_remote_ids(const Json& config);
// Appends id when missing and keeps the last REMOTE_SEEN_IDS_KEPT ids. Empty ids are ignored.
void remember_remote_id(Json& config, const std::string& id);

// ---- the news window's content ----

struct NewsCard {
    std::string title;  // `title`, or "Сообщение"
    std::string meta;   // "{type or news} • {published_at}"
    std::string text;
    std::string url;  // empty unless an absolute web address
};

struct NewsView {
    std::string version_line;  // "KAVO Collector v1.9.15 • Работа разрешена"
    std::string update_text;   // "Доступна версия 2.0." or empty when no update
    std::string update_url;    // empty unless an absolute web address
    std::string notice_text;
    std::vector<NewsCard> cards;  // feed items that are objects, in the server's order
};

NewsView news_view(const Json& manifest, std::string_view remote_status,
                   std::string_view app_version = APP_VERSION);

// ---- the check-in exchange ----

// The request body: installation_id, version, platform, event, in this order.
std::string check_in_body(const std::string& installation_id, std::string_view version,
                          const std::string& platform);

// Thrown for an answer that is not JSON.
struct MalformedAnswer : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The manifest in an answer (decoded as UTF-8 with invalid bytes replaced): the object when
// its `product` is ours, nullopt for another product or a value that is not an object.
// Throws MalformedAnswer when the text is not JSON or nests deeper than JSON_MAX_DEPTH.
std::optional<Json> manifest_from_answer(std::string_view bytes);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace tallyfern
