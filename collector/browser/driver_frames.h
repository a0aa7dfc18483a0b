// The driver's wire format: each message is a 4-byte little-endian length and that many bytes of
// JSON text, one object per message, in both directions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collector/core/json_text.h"

namespace tallyfern {

// A message's text with its length in front.
std::string driver_frame(std::string_view text);

// JSON from JavaScript may carry lone UTF-16 surrogates as \uD800-style escapes, which are not
// valid Unicode; they become U+FFFD so that the message still parses.
std::string replace_lone_surrogates(std::string_view text);

// One message's text as a JSON object (lone surrogates replaced when only they stand in the
// way); nullopt when it is not JSON, nests too deeply or is not an object.
std::optional<Json> parse_driver_message(std::string_view text);

// Cuts the driver's output into messages as it arrives in pieces of any size.
class DriverFrameReader {
  public:
    // Appends the bytes and hands every message now complete to on_message, in order. False
    // once a message is not a JSON object: the stream cannot be trusted any more, and nothing
    // after it is handed on.
    bool feed(const char* data, std::size_t size, const std::function<void(Json)>& on_message);
    // Bytes of a message not yet complete.
    std::size_t pending() const { return buffer_.size(); }

  private:
    std::string buffer_;
    bool broken_ = false;
};

}  // namespace tallyfern
