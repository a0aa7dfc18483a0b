// UTF-8 helpers shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace tallyfern {

// Number of Unicode code points in a valid UTF-8 text (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text);

}  // namespace tallyfern
