// Batch sizes: the fixed default and the adaptive ladder a run climbs and descends.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "collector/core/json_text.h"

namespace tallyfern {

inline constexpr int DEFAULT_BATCH = 100;
inline constexpr std::array<int, 3> ADAPTIVE_BATCH_CANDIDATES = {100, 150, 200};
inline constexpr int RECOVERY_BATCH_SIZE = 150;
inline constexpr bool DEFAULT_ADAPTIVE_BATCH = true;

// Largest index whose candidate <= stored maximum (0 when none, the ladder is empty or the
// stored value is not a whole number).
std::size_t adaptive_start_index(std::span<const int> candidates, const Json& stored_max);
std::size_t adaptive_start_index(std::span<const int> candidates, long long stored_max);
// One step up after a completely answered batch, otherwise one step down, within the ladder.
std::size_t adaptive_next_index(std::span<const int> candidates, long long current, bool complete);

}  // namespace tallyfern
