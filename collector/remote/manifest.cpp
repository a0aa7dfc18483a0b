#include "collector/remote/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "collector/core/phrases.h"
#include "common/utf8.h"

namespace tallyfern {

namespace {

// One shared object that lives until the program ends, so member_object can return a reference
// even when there is nothing to refer to.
const Json& empty_object() {
    static const Json empty = Json::object();
    return empty;
}

// Changes A to Z only, independent of the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// object[key] when it is a list; otherwise an empty list.
const Json& member_list(const Json& object, std::string_view key) {
    static const Json empty = Json::array();
    if (!object.is_object()) return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

bool member_truthy(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && json_truthy(*it);
}

}  // namespace

std::string member_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The result points into object, or at the shared empty object, so it must not outlive object; do
// not pass a temporary and keep the reference.
const Json& member_object(const Json& object, std::string_view key) {
    if (!object.is_object()) return empty_object();
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return empty_object();
    return *it;
}

bool is_web_address(std::string_view text) {
    std::size_t host_start = 0;
    const std::string lower = ascii_lower(std::string(text.substr(0, 8)));
    if (lower.starts_with("https://")) {
        host_start = 8;
    } else if (lower.starts_with("http://")) {
        host_start = 7;
    } else {
        return false;
    }
    // Blanks and control characters have no place in an address a button hands to the desktop.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    const std::size_t host_end = text.find_first_of("/?#", host_start);
    const std::string_view authority =
        text.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                   : host_end - host_start);
    const std::size_t at = authority.rfind('@');
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && host.front() != ':';
}

// Anything that is not a digit only separates: "v2.0-beta3" gives {2, 0, 3}, and "1.2.3.4.5" stops
// at {1, 2, 3, 4}.
std::vector<long long> version_tuple(std::string_view text) {
    std::vector<long long> parts;
    std::size_t i = 0;
    while (i < text.size() && parts.size() < 4) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        // Once n exceeds 10^14 further digits are skipped, so it never passes 10^15 + 9, well
        // inside long long.
        long long n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Absurdly long digit runs saturate instead of overflowing.
            n = n > 100'000'000'000'000LL ? n : n * 10 + (text[i] - '0');
            ++i;
        }
        parts.push_back(n);
    }
    // Without digits the result is {0}, and no version is older than that. A minimum such as
    // "none" therefore blocks nothing.
    if (parts.empty()) parts.push_back(0);
    return parts;
}

// Numbers are compared, not characters: 1.9.15 is older than 1.10 because 9 < 10, although as text
// "1.10" sorts first.
bool version_older(std::string_view a, std::string_view b) {
    return version_tuple(a) < version_tuple(b);  // lexicographic: a prefix is the smaller
}

RemoteState read_remote_state(const Json& manifest, std::string_view app_version) {
    RemoteState s;
    const Json& runtime = member_object(manifest, "runtime");
    const Json& version = member_object(manifest, "version");

    const std::string status = ascii_lower(member_text(runtime, "status"));
    // An unknown or missing status leaves the default "normal", so a misspelt word does not stop
    // collection.
    if (status == "warning" || status == "disabled") s.status = status;

    s.minimum = member_text(version, "minimum");
    s.latest = member_text(version, "latest");
    s.download_url = member_text(version, "download_url");
    // An empty minimum must be excluded first; it means no limit is set.
    s.version_blocked = !s.minimum.empty() && version_older(app_version, s.minimum);
    s.update_available = !s.latest.empty() && version_older(app_version, s.latest);
    // Either reason is enough to stop new collection: the switch in the manifest or a version that
    // is too old.
    s.collection_allowed = s.status != "disabled" && !s.version_blocked;

    const std::string title = strip_text(member_text(runtime, "title"));
    const std::string message = strip_text(member_text(runtime, "message"));
    if (!title.empty() && !message.empty()) {
        s.notice_text = title + "\n\n" + message;
    } else {
        s.notice_text = title.empty() ? message : title;
    }
    return s;
}

const RemoteState& RemoteView::apply(const Json& manifest) {
    manifest_ = manifest;
    state_ = read_remote_state(manifest);
    collection_allowed_ = state_.collection_allowed;
    return state_;
}

// The order is the priority: a blocked version hides the other messages, and an update is
// mentioned last. A warning without a notice text falls through to the update check.
std::optional<std::string> remote_status_line(const RemoteState& s) {
    if (s.version_blocked)
        return fmt::format(
            "Эта версия устарела. Для нового сбора требуется v{} или новее. Проекты и экспорт "
            "доступны.",
            s.minimum);
    if (s.status == "disabled")
        return "Новый сбор временно отключён разработчиком. Проекты и экспорт доступны.";
    if (s.status == "warning" && !s.notice_text.empty())
        return "Есть важное уведомление Tallyfern — откройте «Новости и обновления».";
    if (s.update_available)
        return fmt::format("Доступно обновление Tallyfern KAVO Collector v{}.", s.latest);
    return std::nullopt;
}

std::string remote_status_text(std::string_view status) {
    if (status == "warning") return "Есть важное предупреждение";
    if (status == "disabled") return "Новый сбор временно отключён";
    return "Работа разрешена";
}

// The version comes first, because a user who is both outdated and disabled learns which version
// to get. Otherwise the manifest's own notice is preferred to the built-in sentence.
std::string gate_refusal_text(const RemoteState& s) {
    if (s.version_blocked)
        return fmt::format(
            "Для нового сбора требуется Tallyfern KAVO Collector v{} или новее. Локальные проекты "
            "и экспорт остаются доступными.",
            s.minimum);
    if (!s.notice_text.empty()) return s.notice_text;
    return "Новый сбор этой официальной версией временно отключён разработчиком. Локальные "
           "проекты и экспорт остаются доступными.";
}

// Works on its own copy of the seen ids and stores nothing. For a pop-up not to return, its id has
// to be in seen_ids on the next call.
std::vector<RemotePopup> remote_popups(const Json& manifest, const RemoteState& state,
                                       const std::vector<std::string>& seen_ids) {
    std::vector<std::string> seen = seen_ids;
    const auto is_seen = [&seen](const std::string& id) {
        return std::find(seen.begin(), seen.end(), id) != seen.end();
    };
    std::vector<RemotePopup> out;

    const Json& runtime = member_object(manifest, "runtime");
    const std::string notice_id = member_text(runtime, "notice_id");
    if (member_truthy(runtime, "show_popup") && !notice_id.empty() && !is_seen(notice_id) &&
        !state.notice_text.empty()) {
        out.push_back({notice_id, "Tallyfern — уведомление", state.notice_text,
                       state.status == "warning" || state.status == "disabled"});
        // Keeps a feed item with the same id from showing the same announcement twice in one call.
        seen.push_back(notice_id);
    }

    for (const Json& item : member_list(manifest, "feed")) {
        if (!item.is_object() || !member_truthy(item, "show_popup")) continue;
        const std::string id = member_text(item, "id");
        // An item without an id could never be remembered as seen, so it is skipped rather than
        // shown again each time.
        if (id.empty() || is_seen(id)) continue;
        std::string title = member_text(item, "title");
        if (title.empty()) title = "Tallyfern";
        const bool warning =
            member_text(item, "type") == "warning" || member_text(item, "priority") == "high";
        out.push_back({id, title, member_text(item, "text"), warning});
        break;  // the next one waits for the next application
    }
    return out;
}

std::vector<std::string> seen_remote_ids(const Json& config) {
    std::vector<std::string> ids;
    if (!config.is_object()) return ids;
    const auto it = config.find(REMOTE_SEEN_IDS_KEY);
    if (it == config.end() || !it->is_array()) return ids;
    for (const Json& id : *it) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    return ids;
}

// A known id keeps its old place in the list instead of moving to the end. Entries that are not
// texts disappear when the list is written back.
void remember_remote_id(Json& config, const std::string& id) {
    if (id.empty() || !config.is_object()) return;
    std::vector<std::string> ids = seen_remote_ids(config);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    // The oldest ids are at the front: with 100 stored, a new one makes 101 and the first is
    // erased. The size check keeps the subtraction from pointing before the beginning.
    if (ids.size() > REMOTE_SEEN_IDS_KEPT)
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(REMOTE_SEEN_IDS_KEPT));
    config[REMOTE_SEEN_IDS_KEY] = ids;
}

// remote_status only words the version line; the update and the notice come from the manifest
// itself.
NewsView news_view(const Json& manifest, std::string_view remote_status,
                   std::string_view app_version) {
    const RemoteState state = read_remote_state(manifest, app_version);
    NewsView view;
    view.version_line =
        fmt::format("KAVO Collector v{} • {}", app_version, remote_status_text(remote_status));
    if (state.update_available) {
        view.update_text = fmt::format("Доступна версия {}.", state.latest);
        // An unusable address removes the link but not the announcement of the new version.
        if (is_web_address(state.download_url)) view.update_url = state.download_url;
    }
    view.notice_text = state.notice_text;
    for (const Json& item : member_list(manifest, "feed")) {
        if (!item.is_object()) continue;
        NewsCard card;
        card.title = member_text(item, "title");
        if (card.title.empty()) card.title = "Сообщение";
        std::string type = member_text(item, "type");
        if (type.empty()) type = "news";
        card.meta = type + " • " + member_text(item, "published_at");
        card.text = member_text(item, "text");
        const std::string url = member_text(item, "url");
        if (is_web_address(url)) card.url = url;
        view.cards.push_back(std::move(card));
    }
    return view;
}

std::string check_in_body(const std::string& installation_id, std::string_view version,
                          const std::string& platform) {
    Json body = Json::object();
    body["installation_id"] = installation_id;
    body["version"] = std::string(version);
    body["platform"] = platform;
    body["event"] = "status_check";
    return dump_json(body);
}

std::string utf8_with_replacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        // decode_utf8 moves pos past what it read. The loop depends on that for invalid bytes too,
        // otherwise it would not end.
        if (decode_utf8(bytes, pos) == INVALID_CODE_POINT) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

std::optional<Json> manifest_from_answer(std::string_view bytes) {
    std::string error;
    const auto value = parse_json(utf8_with_replacement(bytes), &error);
    if (!value) throw MalformedAnswer("the answer is not JSON: " + error);
    if (!value->is_object() || member_text(*value, "product") != REMOTE_PRODUCT)
        return std::nullopt;
    return value;
}

}  // namespace tallyfern
