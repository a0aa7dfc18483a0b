// The launcher's ZIP reader and its extraction: any archive is extracted or refused; what is
// written stays inside the destination, is no link, and never passes the caps; an entry's
// content never runs past its recorded size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launcher/zip.h"

using namespace tallyfern;
using namespace tallyfern::launcher;
using fuzz::require;
namespace fs = std::filesystem;

namespace {

constexpr ZipLimits LIMITS{64, 1u << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto archive_path = fuzz::write_scratch("input.zip", fuzz::as_text(data, size));

    ZipArchive archive;
    // An Error tests true on failure, so this block runs for an archive that opened. A refused one
    // skips to the extraction, which has to cope with the same bytes.
    if (!archive.open(archive_path.string())) {
        for (const ZipEntry& entry : archive.entries()) {
            (void)zipEntryNameUtf8(entry);
            if (const auto elements = cleanZipEntryName(entry.name)) {
                for (const auto& element : elements.value()) {
                    require(!element.empty() && element != "." &&
                                element.find_first_of("/\\") == std::string::npos,
                            "a clean name has plain elements");
                }
            }
            const auto offset = archive.openEntry(entry);
            // Entries that record more than 1 MiB are skipped, which bounds the bytes a copy may
            // yield before the check in the callback aborts.
            if (!offset || entry.uncompressedSize > LIMITS.maxTotalBytes) continue;
            std::uint64_t copied = 0;
            (void)archive.copyEntry(
                entry, offset.value(), [&](const unsigned char*, std::size_t n) {
                    copied += n;
                    require(copied <= entry.uncompressedSize, "an entry stays within its size");
                    return Error();
                });
        }
        (void)archive.checkEntriesApart();
        archive.close();
    }

    const fs::path destination = fuzz::scratch_dir() / "out";
    std::error_code ec;
    // The folder name is the same for every input, so leftovers of an earlier run would be counted
    // as this one's.
    fs::remove_all(destination, ec);
    fs::create_directories(destination);
    (void)extractZipSafe(archive_path.string(), destination.string(), LIMITS);
    // Both sides of the later comparison are canonical, so a temporary folder reached through a
    // link still matches.
    const fs::path root = fs::canonical(destination);
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
        require(!item.is_symlink(), "no link is extracted");
        const fs::path real = fs::canonical(item.path());
        // Paths are compared element by element, not by character: /t/out2 does not count as
        // inside /t/out.
        const auto [end, ignored] = std::mismatch(root.begin(), root.end(), real.begin());
        require(end == root.end(), "an extracted path stays inside its folder");
        if (item.is_regular_file()) total += item.file_size();
        ++count;
    }
    require(total <= LIMITS.maxTotalBytes, "extraction stays within the size cap");
    // Folders are counted as well as files: a/b.txt gives two items. With maxEntries at 64 the
    // bound is 2 * 64 + 16 = 144.
    require(count <= 2 * LIMITS.maxEntries + 16, "extraction stays within the entry cap");
    fs::remove_all(destination, ec);
    return 0;
}
