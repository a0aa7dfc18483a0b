// The managed Chromium: the pinned Chrome for Testing build that the launcher keeps in the work
// folder, checked at every start and prepared from its archive when the check fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/foundation.h"

namespace tallyfern::launcher {

inline constexpr std::string_view CHROMIUM_VERSION = "151.0.7922.34";
inline constexpr std::uint64_t MIN_BROWSER_ARCHIVE_SIZE = 52428800;  // 50 MiB
inline constexpr std::uint64_t MIN_CHROME_SIZE = 1048576;            // 1 MiB
// A generous ceiling for the download (the archive is about a fifth of it).
inline constexpr std::uint64_t MAX_BROWSER_ARCHIVE_SIZE = 1073741824;  // 1 GiB
inline constexpr int BROWSER_DOWNLOAD_ATTEMPTS = 2;                    // per location
inline constexpr int BROWSER_DOWNLOAD_TIMEOUT = 900;                   // seconds per exchange
inline constexpr std::string_view RUNTIME_MARKER_NAME = "tallyfern-runtime.txt";
inline constexpr std::string_view RUNTIME_MARKER_CONTENT =
    "version=151.0.7922.34\nsource=Chrome for Testing\n";
inline constexpr std::string_view CHROMIUM_NOTICE =
    "Первый запуск: Tallyfern подготовит собственный Chromium 151.0.7922.34. Браузер "
    "загружается напрямую, без команды Playwright install. Это может занять несколько минут.";

inline constexpr const char* CFT_ORIGIN_VARIABLE = "TALLYFERN_CFT_ORIGIN";
inline constexpr std::string_view CFT_ORIGIN_DEFAULT = "https://storage.googleapis.com";
inline constexpr const char* PLAYWRIGHT_CDN_ORIGIN_VARIABLE = "TALLYFERN_PLAYWRIGHT_CDN_ORIGIN";
inline constexpr std::string_view PLAYWRIGHT_CDN_ORIGIN_DEFAULT = "https://cdn.playwright.dev";

// Which build of the browser a platform gets and how its program is checked. Windows takes
// chrome-win64 with a PE check for AMD64; the POSIX build takes chrome-linux64 of the same
// version with an ELF check for x86-64. Both are usable on every platform, so the Windows
// procedure is tested everywhere.
struct ChromiumLayout {
    enum class Format { Pe, Elf };
    std::string platform;    // "win64" or "linux64": archive and address component
    std::string executable;  // "chrome.exe" or "chrome"
    Format format = Format::Pe;

    std::string topFolder() const { return "chrome-" + platform; }
};

ChromiumLayout windowsChromiumLayout();
ChromiumLayout linuxChromiumLayout();
// The layout of this build's platform.
ChromiumLayout nativeChromiumLayout();

// Paths inside the work folder W.
std::string chromiumVersionFolder(const std::string& work);  // W/runtime/chromium/<version>
std::string chromiumStagingFolder(const std::string& work);  // the version folder + ".tmp"
std::string chromiumRetiredFolder(const std::string& work);  // the version folder + ".old"
std::string chromeExecutablePath(const std::string& work, const ChromiumLayout& layout);
std::string browserArchivePath(const std::string& work, const ChromiumLayout& layout);
std::string runtimeMarkerPath(const std::string& work);

// The two download locations, in order: the Chrome for Testing storage, then the CDN mirror.
std::vector<std::string> browserArchiveUrls(const ChromiumLayout& layout);

// The static health check: size, executable headers, machine type. Logs the OK line.
Error managedChromiumHealthy(const std::string& chromePath, const ChromiumLayout& layout);
Error managedChromiumHealthy(const std::string& chromePath);

// The browser archive's SHA-256 as the release build pins it (build setting
// TALLYFERN_CHROMIUM_ARCHIVE_SHA256, 64 hexadecimal digits); empty: size and shape checks only.
std::string_view browserArchiveSha256();

// The archive's SHA-256 against a pin (any case); no pin: no check.
Error checkArchiveSha256(const std::string& path, std::string_view pin);

// The browser archive instance of the download procedure: the addresses in order, the given
// attempts at each, at most MAX_BROWSER_ARCHIVE_SIZE bytes, and validation of at least minSize
// bytes forming a readable ZIP archive with the pinned digest (when there is a pin).
Error downloadRawWithRetries(const std::vector<std::string>& urls, const std::string& destination,
                             int attempts, std::uint64_t minSize);
// The same against the given pin instead of the build's.
Error downloadRawWithRetries(const std::vector<std::string>& urls, const std::string& destination,
                             int attempts, std::uint64_t minSize, std::string_view sha256Pin);

// Checks the browser in the work folder and prepares it when the check fails; gives the path of
// its program or the error for the start-up sequence's box.
// With a pin, a cached archive that does not match it is deleted and downloaded again.
Result<std::string> ensureManagedChromium(const std::string& work, const ChromiumLayout& layout,
                                          std::string_view sha256Pin);
Result<std::string> ensureManagedChromium(const std::string& work, const ChromiumLayout& layout);
Result<std::string> ensureManagedChromium(const std::string& work);

}  // namespace tallyfern::launcher
