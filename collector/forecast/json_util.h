// Small helpers of the forecast room: JSON values in the loose sense the protocol reads them.
#pragma once

#include <string>
#include <string_view>

#include "collector/browser/page.h"
#include "collector/core/json_text.h"

namespace tallyfern {

// A value as text: a text as itself, an integer in decimal, a real in its shortest form,
// true/false as "True"/"False", null as "None", lists and dicts as Python writes them.
std::string json_text_form(const Json& value);
// Lower-cased over all of Unicode (Cyrillic included).
std::string unicode_lower(std::string_view text);

}  // namespace tallyfern
