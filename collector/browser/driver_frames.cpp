#include "collector/browser/driver_frames.h"

#include <cstdint>

namespace tallyfern {

std::string driver_frame(std::string_view text) {
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
    frame += text;
    return frame;
}

std::string replace_lone_surrogates(std::string_view text) {
    auto hex_at = [&](std::size_t pos, unsigned& value) {
        if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return false;
        value = 0;
        for (std::size_t i = pos + 2; i < pos + 6; ++i) {
            const char c = text[i];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        unsigned unit = 0;
        if (!hex_at(i, unit)) {
            out.append(text, i, 2);  // any other escape, including "\\"
            i += 2;
            continue;
        }
        unsigned next = 0;
        if (unit >= 0xD800 && unit <= 0xDBFF && hex_at(i + 6, next) && next >= 0xDC00 &&
            next <= 0xDFFF) {
            out.append(text, i, 12);
            i += 12;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text, i, 6);
            i += 6;
        }
    }
    return out;
}

std::optional<Json> parse_driver_message(std::string_view text) {
    auto message = parse_json(text);
    if (!message) message = parse_json(replace_lone_surrogates(text));
    if (!message || !message->is_object()) return std::nullopt;
    return message;
}

bool DriverFrameReader::feed(const char* data, std::size_t size,
                             const std::function<void(Json)>& on_message) {
    if (broken_) return false;
    buffer_.append(data, size);
    std::size_t start = 0;
    while (buffer_.size() - start >= 4) {
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            length |= static_cast<std::uint32_t>(
                          static_cast<unsigned char>(buffer_[start + static_cast<std::size_t>(i)]))
                      << (8 * i);
        }
        if (buffer_.size() - start - 4 < length) break;
        auto message = parse_driver_message(std::string_view(buffer_).substr(start + 4, length));
        start += 4 + length;
        if (!message) {
            broken_ = true;
            buffer_.clear();
            return false;
        }
        on_message(std::move(*message));
    }
    buffer_.erase(0, start);
    return true;
}

}  // namespace tallyfern
