// The configuration file and the remote-control cache file, read from disk as the collector
// reads them: anything at all gives a usable object (never a crash), and what is saved reads
// back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "collector/core/config.h"
#include "collector/remote/check_in.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("XDG_DATA_HOME", fuzz::scratch_dir().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    std::filesystem::create_directories(config_file().parent_path());

    // Configuration: the current file, and the legacy file when the current one is missing.
    for (const bool legacy : {false, true}) {
        std::error_code ec;
        std::filesystem::remove(config_file(), ec);
        std::filesystem::remove(legacy_config_file(), ec);
        const auto path = legacy ? legacy_config_file() : config_file();
        fuzz::write_scratch(std::filesystem::relative(path, fuzz::scratch_dir()).string(), text);
        const Json config = load_config();
        require(config.is_object(), "a configuration is an object");
        save_config(config);
        require(dump_json(load_config()) == dump_json(config), "configuration reads back");
    }

    // Remote-control cache.
    const auto cache_file = fuzz::write_scratch("cache.json", text);
    const RemoteCache cache = load_remote_cache(cache_file);
    require(cache.manifest.is_object(), "a cached manifest is an object");
    save_remote_cache(cache_file, cache.manifest, cache.fetched_at, cache.client_version,
                      cache.platform);
    const RemoteCache again = load_remote_cache(cache_file);
    require(dump_json(again.manifest) == dump_json(cache.manifest), "cached manifest reads back");
    require(again.client_version == cache.client_version && again.platform == cache.platform,
            "cache fields read back");
    return 0;
}
