// The check-in answer and what the window makes of a manifest: any bytes give a manifest, no
// manifest or MalformedAnswer; the rules over any manifest give their texts without failing.
#include <cstddef>
#include <cstdint>

#include "collector/remote/manifest.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Json> manifest;
    try {
        manifest = manifest_from_answer(fuzz::as_text(data, size));
    } catch (const MalformedAnswer&) {
        return 0;
    }
    if (!manifest) return 0;
    require(manifest->is_object(), "a manifest is an object");
    for (const char* version : {"1.9.15", "0", "99.0"}) {
        const RemoteState state = read_remote_state(*manifest, version);
        (void)remote_status_line(state);
        (void)gate_refusal_text(state);
        const auto seen = seen_remote_ids(*manifest);
        (void)remote_popups(*manifest, state, seen);
        const NewsView view = news_view(*manifest, state.status, version);
        require(view.update_url.empty() || is_web_address(view.update_url),
                "the update button opens only a web address");
        for (const auto& card : view.cards) {
            require(card.url.empty() || is_web_address(card.url),
                    "a news card opens only a web address");
        }
    }
    Json config = Json::object();
    for (const auto& id : seen_remote_ids(*manifest)) remember_remote_id(config, id);
    require(seen_remote_ids(config).size() <= REMOTE_SEEN_IDS_KEPT, "seen ids are capped");
    return 0;
}
