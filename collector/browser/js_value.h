// Playwright's serialized values: how evaluate's argument travels to the page and its result
// comes back ({"s":..}, {"n":..}, {"v":"null"}, {"a":[..],"id":..},
// {"o":[{"k":..,"v":..}],"id":..}).
#pragma once

#include "collector/browser/page.h"

namespace tallyfern {

// A JSON value as a serialized value. Non-finite numbers and -0 travel as their "v" names.
Json serialize_js_value(const Json& value);
// A serialized value as JSON. undefined and null become null; dates, URLs, big integers and
// regular expressions become their text; NaN and the infinities stay doubles; handles, typed
// arrays and back references (cycles) become null; an error object becomes its message.
Json parse_js_value(const Json& serialized);

}  // namespace tallyfern
