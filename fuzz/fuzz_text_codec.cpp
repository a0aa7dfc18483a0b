// Text decoding of phrase files: whatever the bytes, every decoder gives well-formed UTF-8 or
// says it cannot; valid UTF-8 passes through unchanged.
#include <cstddef>
#include <cstdint>

#include "collector/io/text_codec.h"
#include "common/utf8.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

namespace {

// The reference reading: every code point decodes.
bool well_formed(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (decode_utf8(text, pos) == INVALID_CODE_POINT) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    const bool valid = io::is_valid_utf8(bytes);
    require(valid == well_formed(bytes), "the two UTF-8 checks agree");
    const std::string lossy = io::decode_utf8_lossy(bytes);
    require(io::is_valid_utf8(lossy), "lossy UTF-8 is well-formed");
    if (valid) require(lossy == bytes, "valid UTF-8 passes unchanged");
    const auto body = io::skip_utf8_bom(bytes);
    require(bytes.ends_with(body), "the mark is cut from the front only");
    for (const bool strict : {true, false}) {
        if (const auto text = io::decode_utf16_with_bom(bytes, strict)) {
            require(io::is_valid_utf8(*text), "UTF-16 decodes to well-formed UTF-8");
        }
    }
    if (const auto text = io::decode_cp1251(bytes)) {
        require(io::is_valid_utf8(*text), "Windows-1251 decodes to well-formed UTF-8");
    }
    return 0;
}
