/*
 * Picks a position on a ladder of batch sizes: a starting one from a remembered maximum, then a
 * neighbouring one after each batch. Nothing is stored here; the caller keeps the index.
 */
#include "collector/core/ladder.h"

#include <algorithm>
#include <cmath>

namespace tallyfern {

std::size_t adaptive_start_index(std::span<const int> candidates, const Json& stored_max) {
    if (stored_max.is_number_integer()) {
        return adaptive_start_index(candidates, stored_max.get<long long>());
    }
    if (stored_max.is_number_float()) {
        const double value = stored_max.get<double>();
        // The bound stays below the long long limit, so the cast is defined; 150.0 counts as 150,
        // while 150.5 starts at 0.
        if (std::isfinite(value) && value == std::floor(value) && std::abs(value) < 9e18) {
            return adaptive_start_index(candidates, static_cast<long long>(value));
        }
    }
    return 0;
}

std::size_t adaptive_start_index(std::span<const int> candidates, long long stored_max) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The last match wins, so candidates must ascend: with 100, 150, 200, a maximum of 170
        // gives index 1.
        if (candidates[i] <= stored_max) index = i;
    }
    return index;
}

std::size_t adaptive_next_index(std::span<const int> candidates, long long current, bool complete) {
    // Without this, last would be -1 and clamp's bounds would be reversed, which is undefined.
    if (candidates.empty()) return 0;
    const auto last = static_cast<long long>(candidates.size()) - 1;
    const long long index = std::clamp(current, 0LL, last);
    return static_cast<std::size_t>(complete ? std::min(index + 1, last)
                                             : std::max(index - 1, 0LL));
}

}  // namespace tallyfern
