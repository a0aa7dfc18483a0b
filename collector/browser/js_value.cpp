/*
 * Converts JSON to and from Playwright's tagged form, in which the key of a small object tells the
 * kind of value it holds. Both directions recurse through arrays and objects. serialize_js_value
 * numbers the containers with a counter that lives for one call; parse_js_value does not need
 * those numbers and ignores them. Binary values have no counterpart and come back as null.
 */
#include "collector/browser/js_value.h"

#include <cmath>
#include <limits>

namespace tallyfern {

namespace {

// next_id is shared by the whole recursion, so no two containers within one value get the same id.
Json serialize(const Json& value, int& next_id) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return Json{{"v", "null"}};
        case Json::value_t::boolean:
            return Json{{"b", value.get<bool>()}};
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return Json{{"n", value}};
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            if (std::isnan(d)) return Json{{"v", "NaN"}};
            if (std::isinf(d)) return Json{{"v", d > 0 ? "Infinity" : "-Infinity"}};
            // -0 compares equal to 0, so only the sign bit tells them apart.
            if (d == 0 && std::signbit(d)) return Json{{"v", "-0"}};
            return Json{{"n", d}};
        }
        case Json::value_t::string:
            return Json{{"s", value}};
        case Json::value_t::array: {
            Json items = Json::array();
            // Taken before the items are visited, so a parent has a lower id than its children:
            // [[]] becomes {"a":[{"a":[],"id":2}],"id":1}.
            const int id = ++next_id;
            for (const auto& item : value) items.push_back(serialize(item, next_id));
            return Json{{"a", std::move(items)}, {"id", id}};
        }
        case Json::value_t::object: {
            Json members = Json::array();
            const int id = ++next_id;
            for (const auto& [key, item] : value.items()) {
                members.push_back(Json{{"k", key}, {"v", serialize(item, next_id)}});
            }
            return Json{{"o", std::move(members)}, {"id", id}};
        }
        case Json::value_t::binary:
            break;
    }
    // Reached by binary values, which have no tag of their own here.
    return Json{{"v", "undefined"}};
}

}  // namespace

Json serialize_js_value(const Json& value) {
    int next_id = 0;
    return serialize(value, next_id);
}

Json parse_js_value(const Json& s) {
    // Anything but an object, a null from a missing result included, reads as null.
    if (!s.is_object()) return nullptr;
    if (auto it = s.find("n"); it != s.end()) return *it;
    if (auto it = s.find("s"); it != s.end()) return *it;
    if (auto it = s.find("b"); it != s.end()) return *it;
    if (auto it = s.find("v"); it != s.end() && it->is_string()) {
        const std::string& v = it->get_ref<const std::string&>();
        if (v == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (v == "Infinity") return std::numeric_limits<double>::infinity();
        if (v == "-Infinity") return -std::numeric_limits<double>::infinity();
        if (v == "-0") return -0.0;
        return nullptr;  // null, undefined
    }
    if (auto it = s.find("a"); it != s.end() && it->is_array()) {
        Json out = Json::array();
        for (const auto& item : *it) out.push_back(parse_js_value(item));
        return out;
    }
    if (auto it = s.find("o"); it != s.end() && it->is_array()) {
        Json out = Json::object();
        for (const auto& member : *it) {
            // A member without a string key is skipped and one without a value becomes null; of
            // two equal keys the later one wins.
            if (!member.is_object() || !member.contains("k") || !member["k"].is_string()) continue;
            out[member["k"].get<std::string>()] =
                parse_js_value(member.contains("v") ? member["v"] : Json());
        }
        return out;
    }
    for (const char* text_kind : {"d", "u", "bi"}) {
        if (auto it = s.find(text_kind); it != s.end()) return *it;
    }
    if (auto it = s.find("r"); it != s.end() && it->is_object()) {
        // {"r":{"p":"a+","f":"i"}} becomes the text /a+/i.
        return "/" + it->value("p", std::string()) + "/" + it->value("f", std::string());
    }
    if (auto it = s.find("e"); it != s.end() && it->is_object()) {
        return it->value("m", std::string());
    }
    return nullptr;  // handles, typed arrays, back references
}

}  // namespace tallyfern
