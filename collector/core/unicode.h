// Internal UTF-8 decoding for the core.
#pragma once

#include "common/utf8.h"

namespace tallyfern::core_detail {

// The decoder lives in common/ so the launcher shares it.
using tallyfern::decode_utf8;
using tallyfern::INVALID_CODE_POINT;

}  // namespace tallyfern::core_detail
