// What the launcher reads from a Python it runs: the probe's value (the last non-empty line)
// and the runtime health line. The value is one trimmed line of the output; the node path is
// the middle of the health line and its folder a prefix of it ("." for a bare name).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launcher/foundation.h"
#include "launcher/runtime.h"

using namespace tallyfern;
using namespace tallyfern::launcher;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto output = fuzz::as_text(data, size);
    const std::string value = lastNonEmptyLine(output);
    require(value.find('\n') == std::string::npos, "the value is one line");
    require(trimSpace(value) == value, "the value is trimmed");
    require(output.find(value) != std::string_view::npos, "the value comes from the output");

    const RuntimeHealth health = parseHealthLine(value);
    require(health.line == value, "the whole line is kept");
    require(value.find(health.nodePath) != std::string::npos, "the node path is in the line");
    // parentPath's rule: a name without a folder lies in ".".
    const bool bare = health.nodePath.find_first_of("/\\") == std::string::npos;
    require(bare ? health.driverFolder == "." || health.driverFolder.empty()
                 : health.nodePath.starts_with(health.driverFolder),
            "the driver folder holds the node program");
    return 0;
}
