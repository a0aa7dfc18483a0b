// The driver's messages as they arrive: any byte stream, cut anywhere, gives whole JSON objects
// or stops as untrusted. A message sent again arrives as itself, and a value serialized for the
// page reads back as that value.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collector/browser/driver_frames.h"
#include "collector/browser/js_value.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece size the stream arrives in (1..256 bytes).
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const auto stream = fuzz::as_text(data + 1, size - 1);
    std::vector<Json> messages;
    DriverFrameReader reader;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const auto part = stream.substr(at, piece);
        if (!reader.feed(part.data(), part.size(), [&](Json m) { messages.push_back(m); })) break;
    }
    for (const Json& message : messages) {
        require(message.is_object(), "a message is an object");
        const std::string frame = driver_frame(dump_json(message));
        DriverFrameReader again;
        std::vector<Json> back;
        require(again.feed(frame.data(), frame.size(), [&](Json m) { back.push_back(m); }),
                "a message sent again is read");
        require(back.size() == 1 && dump_json(back[0]) == dump_json(message),
                "a message sent again arrives as itself");
        require(again.pending() == 0, "nothing is left of a whole frame");

        (void)parse_js_value(message);
        const Json round = parse_js_value(serialize_js_value(message));
        require(dump_json(round) == dump_json(message), "a serialized value reads back");
    }
    return 0;
}
