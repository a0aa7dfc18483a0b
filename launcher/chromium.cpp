/*
 * Checks the browser in the work folder and prepares it when that check fails. A cached archive is
 * vetted or a new one downloaded, then unpacked into a staging folder, checked there, renamed into
 * the version folder and checked once more. The shorter overloads fill in the platform's layout
 * and the build's digest, then call the full ones. An Error counts as true on failure, so a
 * negated call means success. Progress is kept on disk: a valid archive stays cached until the
 * browser is ready, which lets an interrupted preparation start again without a download.
 */
#include "launcher/chromium.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "launcher/download.h"
#include "launcher/pe.h"
#include "launcher/platform.h"
#include "launcher/platform/files.h"
#include "launcher/zip.h"

namespace tallyfern::launcher {

ChromiumLayout windowsChromiumLayout() {
    return {"win64", "chrome.exe", ChromiumLayout::Format::Pe};
}

ChromiumLayout linuxChromiumLayout() {
    return {"linux64", "chrome", ChromiumLayout::Format::Elf};
}

ChromiumLayout nativeChromiumLayout() {
#ifdef _WIN32
    return windowsChromiumLayout();
#else
    return linuxChromiumLayout();
#endif
}

std::string chromiumVersionFolder(const std::string& work) {
    return joinPath(runtimeFolder(work), "chromium", CHROMIUM_VERSION);
}

// Staging and retired folders are siblings of the version folder, so activation only has to rename
// within one parent directory.
std::string chromiumStagingFolder(const std::string& work) {
    return chromiumVersionFolder(work) + ".tmp";
}

std::string chromiumRetiredFolder(const std::string& work) {
    return chromiumVersionFolder(work) + ".old";
}

// For Windows this gives W/runtime/chromium/151.0.7922.34/chrome-win64/chrome.exe; the
// chrome-win64 level comes from the archive itself.
std::string chromeExecutablePath(const std::string& work, const ChromiumLayout& layout) {
    return joinPath(chromiumVersionFolder(work), layout.topFolder(), layout.executable);
}

// Version and platform are part of the name, so an archive cached for another build is not picked
// up for this one.
std::string browserArchivePath(const std::string& work, const ChromiumLayout& layout) {
    return joinPath(bootstrapFolder(work), "chrome-for-testing-" + std::string(CHROMIUM_VERSION) +
                                               "-" + layout.platform + ".zip");
}

std::string runtimeMarkerPath(const std::string& work) {
    return joinPath(chromiumVersionFolder(work), RUNTIME_MARKER_NAME);
}

// Both addresses end alike, for example 151.0.7922.34/win64/chrome-win64.zip; only the origin,
// which a setting can replace, and the path prefix differ.
std::vector<std::string> browserArchiveUrls(const ChromiumLayout& layout) {
    const std::string version(CHROMIUM_VERSION);
    const std::string file = layout.topFolder() + ".zip";
    return {
        hostSetting(CFT_ORIGIN_VARIABLE, CFT_ORIGIN_DEFAULT) + "/chrome-for-testing-public/" +
            version + "/" + layout.platform + "/" + file,
        hostSetting(PLAYWRIGHT_CDN_ORIGIN_VARIABLE, PLAYWRIGHT_CDN_ORIGIN_DEFAULT) +
            "/builds/cft/" + version + "/" + layout.platform + "/" + file,
    };
}

// ---------------------------------------------------------------------------------------------

namespace {

// The machine the header names, or the header reader's error.
Result<std::uint16_t> executableMachine(InputFile& file, const ChromiumLayout& layout) {
    if (layout.format == ChromiumLayout::Format::Pe) {
        auto headers = readPeHeaders(file);
        if (!headers) return headers.error();
        return headers.value().machine;
    }
    auto header = readElfHeader(file);
    if (!header) return header.error();
    // An ELF32 file for x86-64 (the x32 ABI) is no 64-bit program either; report it as the
    // 32-bit machine it needs.
    if (header.value().elfClass != 2 && header.value().machine == ELF_MACHINE_X86_64) {
        return std::uint16_t{ELF_MACHINE_I386};
    }
    return header.value().machine;
}

}  // namespace

// Reads the size and the headers without running the program, so a folder that lost other browser
// files can still pass. That is why the version folder must be replaced as a whole. An empty Error
// means healthy.
Error managedChromiumHealthy(const std::string& chromePath, const ChromiumLayout& layout) {
    const std::string& exe = layout.executable;
    if (!exists(chromePath)) return errorf("%s отсутствует: %s", exe, chromePath);
    auto size = fileSize(chromePath);
    // The file can vanish between the two calls, so a failed size query is reported as missing
    // too.
    if (!size) return errorf("%s отсутствует: %s", exe, chromePath);
    if (size.value() < MIN_CHROME_SIZE) {
        return errorf("%s имеет подозрительно малый размер: %d", exe, size.value());
    }

    const bool pe = layout.format == ChromiumLayout::Format::Pe;
    const char* invalid =
        pe ? "%s не является корректным PE-файлом: %w" : "%s не является корректным ELF-файлом: %w";
    InputFile file;
    if (Error err = file.open(chromePath)) return errorf(invalid, exe, err);
    auto machine = executableMachine(file, layout);
    // Closed before either exit: the staged browser is renamed soon after its check, and on
    // Windows an open file inside a folder can block that.
    file.close();
    if (!machine) return errorf(invalid, exe, machine.error());
    const std::uint16_t wanted = pe ? PE_MACHINE_AMD64 : ELF_MACHINE_X86_64;
    if (machine.value() != wanted) {
        return errorf("неожиданная архитектура %s: 0x%04x", exe, machine.value());
    }
    appendLog("managed Chromium static health OK: %s size=%d machine=AMD64", chromePath,
              size.value());
    return {};
}

Error managedChromiumHealthy(const std::string& chromePath) {
    return managedChromiumHealthy(chromePath, nativeChromiumLayout());
}

#ifndef TALLYFERN_CHROMIUM_ARCHIVE_SHA256
#define TALLYFERN_CHROMIUM_ARCHIVE_SHA256 ""
#endif

std::string_view browserArchiveSha256() {
    return TALLYFERN_CHROMIUM_ARCHIVE_SHA256;
}

// Hashes the file in blocks of 64 KiB, so the archive is never held in memory as a whole. An empty
// pin returns success before the file is even opened.
Error checkArchiveSha256(const std::string& path, std::string_view pin) {
    if (pin.empty()) return {};
    std::FILE* f = files::openForReading(path);
    if (!f) return Error("open " + path + ": " + std::generic_category().message(errno));
    auto digest = platform().sha256();
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) digest->update(buf, n);
    // fread gives 0 both at the end and on an error. Without this test a partly read file would be
    // reported as a digest mismatch. The flag has to be read before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Error("read " + path + ": I/O error");
    const std::string actual = digest->finishHex();
    std::string expected(pin);
    // Only the pin is lowered, so the comparison relies on finishHex() giving lowercase digits.
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (actual != expected)
        return errorf("SHA-256 архива не совпал: %s вместо %s", actual, expected);
    return {};
}

Error downloadRawWithRetries(const std::vector<std::string>& urls, const std::string& destination,
                             int attempts, std::uint64_t minSize) {
    return downloadRawWithRetries(urls, destination, attempts, minSize, browserArchiveSha256());
}

// Only describes the download; downloadProcedure carries it out and is given the validator and the
// success handler as callbacks.
Error downloadRawWithRetries(const std::vector<std::string>& urls, const std::string& destination,
                             int attempts, std::uint64_t minSize, std::string_view sha256Pin) {
    DownloadPlan plan;
    plan.addresses = urls;
    plan.attempts = attempts;
    plan.destination = destination;
    plan.timeoutSeconds = BROWSER_DOWNLOAD_TIMEOUT;
    plan.maxBytes = MAX_BROWSER_ARCHIVE_SIZE;
    plan.attemptLine = "browser download attempt %d/%d: %s";
    plan.errorLine = "browser download error: %v";
    plan.noAttemptError = "неизвестная ошибка загрузки Chromium";
    // The closure owns a copy of the pin and so does not depend on the storage behind the view.
    const std::string pin(sha256Pin);
    plan.validate = [minSize, pin](const std::string& temporary, std::uint64_t bytes) -> Error {
        // The cheapest test comes first: with a minimum of 52428800, a 2000-byte error page is
        // refused here without being opened as a ZIP or hashed.
        if (bytes < minSize) {
            Error err = errorf("загруженный архив слишком мал: %d bytes", bytes);
            appendLog("browser download size check failed: %v", err);
            return err;
        }
        if (Error zip = checkZipArchive(temporary)) {
            Error err = errorf("загруженный файл не является корректным ZIP: %w", zip);
            appendLog("browser zip check failed: %v", err);
            return err;
        }
        // The archive is code we run: with a pinned digest nothing else is accepted.
        if (Error err = checkArchiveSha256(temporary, pin)) {
            appendLog("browser archive SHA-256 check failed: %v", err);
            return err;
        }
        return {};
    };
    plan.onSuccess = [](const std::string& dest, std::uint64_t bytes) {
        appendLog("browser archive downloaded: %s bytes=%d", dest, bytes);
    };
    return downloadProcedure(plan);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Keeps a cached archive only when it is large enough and opens as a ZIP archive.
void dropInvalidCachedArchive(const std::string& archive, std::string_view sha256Pin) {
    if (!exists(archive)) return;
    auto size = fileSize(archive);
    // A size that cannot be read counts as too small.
    if (!size || size.value() < MIN_BROWSER_ARCHIVE_SIZE) {
        appendLog("cached browser archive invalid/too small; removing");
        (void)removeFile(archive);
        return;
    }
    if (Error err = checkZipArchive(archive)) {
        appendLog("cached browser archive invalid ZIP: %v", err);
        (void)removeFile(archive);
        return;
    }
    // A sound ZIP that does not match the pin is removed as well, which makes the caller download
    // again.
    if (Error err = checkArchiveSha256(archive, sha256Pin)) {
        appendLog("cached browser archive SHA-256 check failed: %v", err);
        (void)removeFile(archive);
    }
}

// Puts the staged browser in place of the version folder. The old folder is first renamed
// aside rather than deleted in place: a deletion cut short can leave chrome itself behind with
// the rest of the browser gone, which the static check would take for a ready browser. With
// renames the version folder is always either whole or absent, and an absent one is prepared
// again at the next start from the archive that is still cached.
Error activateStagedBrowser(const std::string& staging, const std::string& version,
                            const std::string& retired) {
    (void)removeAll(retired);
    // The in-place deletion is the fallback, reached only when the version folder exists and could
    // not be renamed aside.
    if (dirExists(version) && renamePath(version, retired)) (void)removeAll(version);
    // If this rename fails, the retired copy stays on disk until the next activation clears it.
    // Nothing is restored, since the folder being replaced had already failed the health check.
    if (Error err = renamePath(staging, version)) return err;
    (void)removeAll(retired);
    return {};
}

}  // namespace

Result<std::string> ensureManagedChromium(const std::string& work, const ChromiumLayout& layout,
                                          std::string_view sha256Pin) {
    const std::string chrome = chromeExecutablePath(work, layout);
    // The usual start ends here, with no message box, download or change on disk.
    if (!managedChromiumHealthy(chrome, layout)) return chrome;

    appendLog("managed Chromium missing/unhealthy; preparing version %s", CHROMIUM_VERSION);
    messageBox(BOX_TITLE, CHROMIUM_NOTICE, MB_STYLE_INFO);

    const std::string archive = browserArchivePath(work, layout);
    dropInvalidCachedArchive(archive, sha256Pin);
    // True only when no cached archive is left after the vetting; a valid one from an interrupted
    // run goes straight to extraction.
    if (!exists(archive)) {
        if (Error err = downloadRawWithRetries(browserArchiveUrls(layout), archive,
                                               BROWSER_DOWNLOAD_ATTEMPTS, MIN_BROWSER_ARCHIVE_SIZE,
                                               sha256Pin)) {
            return errorf("не удалось загрузить собственный Chromium напрямую: %w", err);
        }
    }

    const std::string version = chromiumVersionFolder(work);
    const std::string staging = chromiumStagingFolder(work);
    const std::string retired = chromiumRetiredFolder(work);
    (void)removeAll(staging);
    // Staging and version folder share this parent, which may not exist yet on a first run.
    if (Error err = makeDirs(parentPath(version))) return err;

    appendLog("extracting managed Chromium: %s -> %s", archive, staging);
    // A failed extraction also deletes the archive, so the next start fetches a new one instead of
    // failing on the same file.
    if (Error err = extractZipSafe(archive, staging)) {
        (void)removeAll(staging);
        (void)removeFile(archive);
        return errorf("не удалось распаковать Chromium: %w", err);
    }

    // Checked while still in staging, so a browser that fails never takes the place of the version
    // folder.
    const std::string staged = joinPath(staging, layout.topFolder(), layout.executable);
    if (Error err = managedChromiumHealthy(staged, layout)) {
        (void)removeAll(staging);
        return errorf("распакованный Chromium не прошёл проверку: %w", err);
    }

    if (Error err = activateStagedBrowser(staging, version, retired)) {
        return errorf("не удалось активировать Chromium: %w", err);
    }
    // The check is repeated at the final path because that is the path handed to the caller. The
    // marker and the archive removal that follow are best effort: their failure does not turn a
    // ready browser into an error.
    if (Error err = managedChromiumHealthy(chrome, layout)) {
        return errorf("Chromium после установки не прошёл проверку: %w", err);
    }

    (void)writeFileAll(runtimeMarkerPath(work), RUNTIME_MARKER_CONTENT, 0644);
    (void)removeFile(archive);
    appendLog("managed Chromium ready: %s", chrome);
    return chrome;
}

Result<std::string> ensureManagedChromium(const std::string& work, const ChromiumLayout& layout) {
    return ensureManagedChromium(work, layout, browserArchiveSha256());
}

// Chains through the overload above, so both the native layout and the build's pin apply.
Result<std::string> ensureManagedChromium(const std::string& work) {
    return ensureManagedChromium(work, nativeChromiumLayout());
}

}  // namespace tallyfern::launcher
