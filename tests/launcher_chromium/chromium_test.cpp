/*
 * Runs ensureManagedChromium and its helpers inside a LauncherSandbox, where environment, HTTP,
 * message boxes, sleeps and log are fakes and the files live in a temporary folder. A typical test
 * puts a program, an archive or leftovers in place, scripts answers per URL, makes the call, then
 * compares the result with the files, requests, pauses and log lines left behind. The covered path
 * is: check the program in place, take the cached archive or download one, extract to staging,
 * check again, rename into the version folder. Tables of cases drive the health, cache, download
 * and entry-name checks. Expected texts are compared literally, so rewording a message means
 * changing it here as well.
 */
#include "launcher/chromium.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>

#include "launcher/pe.h"
#include "launcher_chromium/fixtures.h"
#include "launcher_chromium/zip_writer.h"

namespace tallyfern::launcher {
namespace {

using testing::FakeAnswer;
using testing::fileEntry;
using testing::FixtureArchive;
using testing::FixtureEntry;
using testing::folderEntry;
using testing::LauncherSandbox;
using testing::listTree;
using testing::makeElfImage;
using testing::makePeImage;
using testing::pathExists;
using testing::readBytes;
using testing::writeBytes;
using testing::writeSparse;
using testing::writeZipFixture;

// The health check's lower size limit as these cases pin it: a program of exactly 1048576 bytes
// passes and one of 1048575 is rejected.
constexpr std::size_t MIB = 1024 * 1024;
const std::string CFT = "http://cft.test";
const std::string CDN = "http://cdn.test";

// Builds an image that passes the health check for the layout's own format. The default size is
// 1048576 + 4096 = 1052672 bytes, a value that a log comparison below recomputes because the
// staged file is gone by then.
std::string goodProgram(const ChromiumLayout& layout, std::size_t size = MIB + 4096) {
    return layout.format == ChromiumLayout::Format::Pe ? makePeImage(PE_MACHINE_AMD64, 0x20b, size)
                                                       : makeElfImage(2, ELF_MACHINE_X86_64, size);
}

// A browser archive as the storage serves it: the top folder with the program and a little of
// the rest, padded past the smallest acceptable archive size with a hole before its directory.
void writeBrowserArchive(const std::string& path, const ChromiumLayout& layout,
                         const std::string& program, std::vector<FixtureEntry> extra = {}) {
    // The extra entries go in after the regular ones, so an archive with a bad entry is otherwise
    // complete and only that entry can make it fail.
    FixtureArchive zip;
    const std::string top = layout.topFolder();
    zip.entries.push_back(folderEntry(top + "/"));
    FixtureEntry exe = fileEntry(top + "/" + layout.executable, program);
    // ZIP keeps the Unix mode in the high 16 bits of the external attributes; 0100755 is a regular
    // file with rwxr-xr-x. The Linux test looks for the owner's execute bit after extraction.
    exe.externalAttributes = 0100755u << 16;
    zip.entries.push_back(exe);
    zip.entries.push_back(fileEntry(top + "/resources.pak", "resources"));
    for (auto& e : extra) zip.entries.push_back(std::move(e));
    // The gap alone equals the minimum, so headers and contents push the file over the limit
    // whatever the program's size is.
    zip.gapBeforeDirectory = MIN_BROWSER_ARCHIVE_SIZE;
    writeZipFixture(path, zip);
}

// Shared fixture: a sandbox whose download origins point at test hosts, plus helpers that derive
// paths and URLs from the work folder and the layout. The helpers read the layout when called, so
// a test that needs another one must assign it before using them.
class ManagedChromium : public ::testing::Test {
  protected:
    ManagedChromium() {
        // The sandbox has already installed its platform when this body runs, because members are
        // constructed first. URLs built from now on start with these origins, and FakeHttp answers
        // them without a network.
        box.platform.env["TALLYFERN_CFT_ORIGIN"] = CFT;
        // One origin has a trailing slash and the other has none, so both spellings must give URLs
        // with a single slash at the join.
        box.platform.env["TALLYFERN_PLAYWRIGHT_CDN_ORIGIN"] = CDN + "/";
    }

    std::string work() const { return box.work(); }
    std::string chrome() const { return chromeExecutablePath(work(), layout); }
    std::string archive() const { return browserArchivePath(work(), layout); }
    std::string staging() const { return chromiumStagingFolder(work()); }
    std::string version() const { return chromiumVersionFolder(work()); }
    // The order of the list matters: element 0 is the location tried first and element 1 is the
    // mirror.
    std::string cftUrl() const { return browserArchiveUrls(layout)[0]; }
    std::string cdnUrl() const { return browserArchiveUrls(layout)[1]; }
    // Reads the size from disk at the moment of the call, so the file must exist then; file_size
    // throws otherwise.
    std::string okLine(const std::string& path) const {
        return "managed Chromium static health OK: " + path +
               " size=" + std::to_string(std::filesystem::file_size(path)) + " machine=AMD64";
    }
    std::vector<std::string> requestedUrls() const {
        std::vector<std::string> urls;
        for (const auto& r : box.platform.httpClient.requests) urls.push_back(r.url);
        return urls;
    }
    // The archive to serve, kept outside the work folder.
    std::string servedArchive(const std::string& program) {
        // The name is fixed, so a second call in the same test overwrites the archive served
        // earlier.
        std::string path = box.dir / "served.zip";
        writeBrowserArchive(path, layout, program);
        return path;
    }
    // Matches at the start of the line only. A line beginning with "cached browser archive" is
    // therefore not counted under "browser archive".
    std::size_t countLines(const std::string& prefix) const {
        auto lines = box.logLines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // The state that a successful preparation must leave: marker written, archive and its partial
    // download removed, no staging or retired folder, and the archive's contents in the version
    // folder. Call it only after a result that was ok.
    void expectPreparedBrowser() {
        EXPECT_EQ(readBytes(runtimeMarkerPath(work())), RUNTIME_MARKER_CONTENT);
        // The length is stated apart from the constant, so a change to the marker's text shows up
        // here even though the comparison above would still pass.
        EXPECT_EQ(std::filesystem::file_size(runtimeMarkerPath(work())), 48u);
        EXPECT_FALSE(pathExists(archive()));
        EXPECT_FALSE(pathExists(archive() + ".part"));
        EXPECT_FALSE(pathExists(staging()));
        EXPECT_FALSE(pathExists(chromiumRetiredFolder(work())));
        // This file comes only from the archive, which proves that the folder was extracted and
        // not just left as the test had set it up.
        EXPECT_EQ(readBytes(joinPath(version(), layout.topFolder(), "resources.pak")), "resources");
    }

    LauncherSandbox box;
    // Windows is the default on any host. That works because the programs are judged by their
    // bytes and are not started.
    ChromiumLayout layout = windowsChromiumLayout();
};

// ---------------------------------------------------------------------------------------------
// Static health check

struct HealthCase {
    // Becomes the test's name suffix, so it must be unique in the table and made of letters,
    // digits or underscores.
    std::string label;
    ChromiumLayout layout;
    // Puts the object to be checked at the given path. It may create a file or a folder, or do
    // nothing for the missing case.
    std::function<void(const std::string& path)> make;
    std::string error;  // "{path}" stands for the program's path; "" when healthy
};

// GoogleTest finds this overload through the argument's namespace and prints the label on failure;
// without it the parameter would appear as raw bytes.
void PrintTo(const HealthCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

// Does not derive from the ManagedChromium fixture, because the health check needs only one path
// and no download setup. The test body makes its own sandbox to capture the log.
class ManagedChromiumHealth : public ::testing::TestWithParam<HealthCase> {};

TEST_P(ManagedChromiumHealth, ChecksSizeHeadersAndMachine) {
    const HealthCase& c = GetParam();
    LauncherSandbox box;
    // The file name comes from the layout because the error texts begin with it: "chrome.exe" for
    // one layout, "chrome" for the other.
    const std::string path = box.dir / ("browser/" + c.layout.executable);
    c.make(path);

    // The returned Error converts to true on failure, so a healthy program gives one that tests as
    // false.
    Error err = managedChromiumHealthy(path, c.layout);

    // A healthy program logs exactly one line. A rejected one logs nothing, since the reason
    // travels back in the Error.
    if (c.error.empty()) {
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(box.logLines(),
                  std::vector<std::string>{"managed Chromium static health OK: " + path + " size=" +
                                           std::to_string(std::filesystem::file_size(path)) +
                                           " machine=AMD64"});
    } else {
        std::string expected = c.error;
        // The temporary folder's name is known only at run time, so the table holds a placeholder;
        // 6 is the length of "{path}".
        if (auto at = expected.find("{path}"); at != std::string::npos) {
            expected.replace(at, 6, path);
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), expected);
        EXPECT_TRUE(box.logLines().empty());
    }
}

// Captures by value because the returned function runs long after the table was built, when these
// parameters no longer exist.
auto peOf(std::uint16_t machine, std::uint16_t magic, std::size_t size) {
    return [=](const std::string& path) { writeBytes(path, makePeImage(machine, magic, size)); };
}
// The size is fixed at the lower limit, so the ELF cases with a wrong machine can fail only for
// the machine, and the good one shows that the limit is inclusive here too.
auto elfOf(std::uint8_t elfClass, std::uint16_t machine) {
    return [=](const std::string& path) { writeBytes(path, makeElfImage(elfClass, machine, MIB)); };
}

// Each rejected case breaks one property and keeps the others acceptable, so that the expected
// message is the one for that property. The file of zeros, for example, is 2 MiB so that it gets
// past the size check and fails on its signature.
INSTANTIATE_TEST_SUITE_P(
    Programs, ManagedChromiumHealth,
    ::testing::Values(
        HealthCase{"PeAmd64OfOneMiB", windowsChromiumLayout(), peOf(PE_MACHINE_AMD64, 0x20b, MIB),
                   ""},
        HealthCase{"PeOneByteShort", windowsChromiumLayout(),
                   peOf(PE_MACHINE_AMD64, 0x20b, MIB - 1),
                   "chrome.exe имеет подозрительно малый размер: 1048575"},
        HealthCase{"PeArm64", windowsChromiumLayout(), peOf(PE_MACHINE_ARM64, 0x20b, MIB),
                   "неожиданная архитектура chrome.exe: 0xaa64"},
        HealthCase{"Pe32Bit", windowsChromiumLayout(), peOf(PE_MACHINE_I386, 0x10b, MIB),
                   "неожиданная архитектура chrome.exe: 0x014c"},
        HealthCase{"PeMissing", windowsChromiumLayout(), [](const std::string&) {},
                   "chrome.exe отсутствует: {path}"},
        HealthCase{"PeIsAFolder", windowsChromiumLayout(),
                   [](const std::string& path) { std::filesystem::create_directories(path); },
                   "chrome.exe отсутствует: {path}"},
        HealthCase{"NotPe", windowsChromiumLayout(),
                   [](const std::string& path) { writeSparse(path, 2 * MIB); },
                   "chrome.exe не является корректным PE-файлом: pe: missing MZ signature"},
        HealthCase{"PeHeadersCut", windowsChromiumLayout(),
                   [](const std::string& path) {
                       std::string image = makePeImage(PE_MACHINE_AMD64, 0x20b, MIB);
                       // The offset at 0x3C is a little-endian 32-bit value. Clearing its lowest
                       // byte and putting 0x20 into the third gives 0x00200000 = 2097152, which is
                       // past the end of a 1048576-byte file.
                       image[0x3C] = 0;
                       image[0x3E] = 0x20;  // e_lfanew past the end
                       writeBytes(path, image);
                   },
                   "chrome.exe не является корректным PE-файлом: pe: PE header offset 2097152 "
                   "lies outside the file"},
        HealthCase{"ElfX8664", linuxChromiumLayout(), elfOf(2, ELF_MACHINE_X86_64), ""},
        HealthCase{"ElfAarch64", linuxChromiumLayout(), elfOf(2, ELF_MACHINE_AARCH64),
                   "неожиданная архитектура chrome: 0x00b7"},
        HealthCase{"Elf32Bit", linuxChromiumLayout(), elfOf(1, ELF_MACHINE_I386),
                   "неожиданная архитектура chrome: 0x0003"},
        HealthCase{"ElfExpectedPeGiven", linuxChromiumLayout(), peOf(PE_MACHINE_AMD64, 0x20b, MIB),
                   "chrome не является корректным ELF-файлом: elf: missing ELF magic"}),
    [](const auto& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// Locations

TEST(ManagedChromiumLocations, DefaultsAndOverrides) {
    LauncherSandbox box;
    // Nothing is set in the fake environment yet, so these are the defaults. Variables on the host
    // cannot change them, because lookups go to FakePlatform's map.
    EXPECT_EQ(browserArchiveUrls(windowsChromiumLayout()),
              (std::vector<std::string>{
                  "https://storage.googleapis.com/chrome-for-testing-public/151.0.7922.34/win64/"
                  "chrome-win64.zip",
                  "https://cdn.playwright.dev/builds/cft/151.0.7922.34/win64/chrome-win64.zip"}));
    // Here the first origin carries the slash and the second does not, the reverse of the fixture,
    // so each variable is covered in both spellings.
    box.platform.env["TALLYFERN_CFT_ORIGIN"] = "http://127.0.0.1:4321/";
    box.platform.env["TALLYFERN_PLAYWRIGHT_CDN_ORIGIN"] = "http://127.0.0.1:4322";
    EXPECT_EQ(browserArchiveUrls(linuxChromiumLayout()),
              (std::vector<std::string>{
                  "http://127.0.0.1:4321/chrome-for-testing-public/151.0.7922.34/linux64/"
                  "chrome-linux64.zip",
                  "http://127.0.0.1:4322/builds/cft/151.0.7922.34/linux64/chrome-linux64.zip"}));
    EXPECT_EQ(browserArchivePath("W", windowsChromiumLayout()),
              "W/bootstrap/chrome-for-testing-151.0.7922.34-win64.zip");
    EXPECT_EQ(chromeExecutablePath("W", windowsChromiumLayout()),
              "W/runtime/chromium/151.0.7922.34/chrome-win64/chrome.exe");
    // Staging sits beside the version folder and differs only by its suffix. Both share a parent,
    // which lets activation be a rename instead of a copy.
    EXPECT_EQ(chromiumStagingFolder("W"), "W/runtime/chromium/151.0.7922.34.tmp");
}

// ---------------------------------------------------------------------------------------------
// Providing the browser

TEST_F(ManagedChromium, ReadyBrowserIsUsedWithoutNoticeOrDownload) {
    // Only the program is put in place, without a marker or other files; passing the static check
    // is enough for it to be used as it is.
    writeBytes(chrome(), goodProgram(layout));
    auto result = ensureManagedChromium(work(), layout);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value(), chrome());
    EXPECT_TRUE(box.platform.boxes.empty());
    EXPECT_TRUE(box.platform.httpClient.requests.empty());
    EXPECT_EQ(box.logLines(), std::vector<std::string>{okLine(chrome())});
}

TEST_F(ManagedChromium, ReplacesAnUndersizedBrowserFromTheFirstLocation) {
    // One byte under the limit, so the headers are right and the size alone makes the browser
    // unfit.
    writeBytes(chrome(), makePeImage(PE_MACHINE_AMD64, 0x20b, MIB - 1));
    // A leftover of the old build. It must vanish, because the version folder is replaced as a
    // whole and not merged with the new files.
    writeBytes(joinPath(version(), layout.topFolder(), "stale.dll"), "old");
    // A neighbouring version's folder must survive the replacement, which is limited to this
    // version's own folders.
    writeBytes(joinPath(runtimeFolder(work()), "chromium", "150.0.1.2", "keep.txt"), "other");
    const std::string served = servedArchive(goodProgram(layout));
    box.platform.httpClient.script(cftUrl(), {FakeAnswer::file(served)});

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value(), chrome());
    ASSERT_EQ(box.platform.boxes.size(), 1u);
    EXPECT_EQ(box.platform.boxes[0].title, BOX_TITLE);
    EXPECT_EQ(box.platform.boxes[0].text,
              "Первый запуск: Tallyfern подготовит собственный Chromium 151.0.7922.34. Браузер "
              "загружается напрямую, без команды Playwright install. Это может занять несколько "
              "минут.");
    EXPECT_EQ(box.platform.boxes[0].style, 64u);
    ASSERT_EQ(box.platform.httpClient.requests.size(), 1u);
    EXPECT_EQ(box.platform.httpClient.requests[0].url,
              CFT + "/chrome-for-testing-public/151.0.7922.34/win64/chrome-win64.zip");
    // The user agent and timeout are recorded by FakeHttp for each request; the servers in these
    // tests do not react to them, so they can be checked only here.
    EXPECT_EQ(box.platform.httpClient.requests[0].userAgent, "Tallyfern-KAVO-Collector/1.9.15");
    EXPECT_EQ(box.platform.httpClient.requests[0].timeoutSeconds, 900);
    EXPECT_TRUE(box.platform.sleeps.empty());

    const std::string stagedProgram = joinPath(staging(), "chrome-win64", "chrome.exe");
    // The full log fixes the order of the steps. The health line appears twice: first for the
    // staged program, before anything is activated, then for the same program at its final path.
    // The staged size is computed as 1048576 + 4096 because that path no longer exists now.
    EXPECT_EQ(box.logLines(),
              (std::vector<std::string>{
                  "managed Chromium missing/unhealthy; preparing version 151.0.7922.34",
                  "browser download attempt 1/2: " + cftUrl(),
                  "browser archive downloaded: " + archive() +
                      " bytes=" + std::to_string(std::filesystem::file_size(served)),
                  "extracting managed Chromium: " + archive() + " -> " + staging(),
                  "managed Chromium static health OK: " + stagedProgram +
                      " size=" + std::to_string(MIB + 4096) + " machine=AMD64",
                  okLine(chrome()),
                  "managed Chromium ready: " + chrome(),
              }));
    expectPreparedBrowser();
    // An exact listing, so both a surviving stale.dll and a missing marker would fail it.
    EXPECT_EQ(listTree(version()),
              (std::vector<std::string>{"chrome-win64", "chrome-win64/chrome.exe",
                                        "chrome-win64/resources.pak", "tallyfern-runtime.txt"}));
    EXPECT_EQ(readBytes(joinPath(runtimeFolder(work()), "chromium", "150.0.1.2", "keep.txt")),
              "other");
}

// One state of the cached archive and what must follow from it: the log line about it, and whether
// a download replaces it.
struct CachedCase {
    std::string label;
    std::function<void(const std::string& archive, const ChromiumLayout&)> make;
    std::string logLine;  // the line about the cached archive, "" for none
    // False means that the cached file was used, which shows as zero requests.
    bool downloads;
};

void PrintTo(const CachedCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

// Adds a parameter to the existing fixture through WithParamInterface, since ManagedChromium is
// already a Test and TestWithParam would bring in a second Test base.
class ManagedChromiumCachedArchive : public ManagedChromium,
                                     public ::testing::WithParamInterface<CachedCase> {};

TEST_P(ManagedChromiumCachedArchive, IsUsedOnlyWhenLargeEnoughAndReadable) {
    const CachedCase& c = GetParam();
    // Large enough but built for the wrong machine, so preparation has to start and the cached
    // archive comes into play.
    writeBytes(chrome(), makePeImage(PE_MACHINE_ARM64, 0x20b, MIB));
    c.make(archive(), layout);
    // The answer is scripted in every case, also where no download is expected. A needless request
    // would then succeed and be caught by the count, not hidden behind a failed start.
    box.platform.httpClient.script(cftUrl(),
                                   {FakeAnswer::file(servedArchive(goodProgram(layout)))});

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(box.platform.httpClient.requests.size(), c.downloads ? 1u : 0u);
    auto lines = box.logLines();
    ASSERT_GE(lines.size(), 2u);
    // The first log line announces the preparation, so the verdict on the cached archive is
    // second. A usable archive leaves no verdict and extraction follows at once.
    if (c.logLine.empty()) {
        EXPECT_EQ(lines[1], "extracting managed Chromium: " + archive() + " -> " + staging());
    } else {
        EXPECT_EQ(lines[1], c.logLine);
        EXPECT_EQ(lines[2], "browser download attempt 1/2: " + cftUrl());
    }
    expectPreparedBrowser();
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ManagedChromiumCachedArchive,
    ::testing::Values(
        CachedCase{"OneByteTooSmall",
                   [](const std::string& path, const ChromiumLayout&) {
                       // Just under the minimum; the next case has exactly the minimum and gets as
                       // far as the ZIP check, so together they fix the limit as inclusive.
                       writeSparse(path, MIN_BROWSER_ARCHIVE_SIZE - 1);
                   },
                   "cached browser archive invalid/too small; removing", true},
        CachedCase{"NotAZip",
                   [](const std::string& path, const ChromiumLayout&) {
                       writeSparse(path, MIN_BROWSER_ARCHIVE_SIZE);
                   },
                   "cached browser archive invalid ZIP: zip: not a valid zip file", true},
        CachedCase{"DirectoryCutOff",
                   [](const std::string& path, const ChromiumLayout& layout) {
                       writeBrowserArchive(path, layout, goodProgram(layout));
                       // A ZIP reader starts from the end record at the tail of the file, which
                       // takes at least 22 bytes. Losing 10 makes it unreadable, while the gap
                       // keeps the file above the size limit.
                       std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
                   },
                   "cached browser archive invalid ZIP: zip: not a valid zip file", true},
        CachedCase{"Valid",
                   [](const std::string& path, const ChromiumLayout& layout) {
                       writeBrowserArchive(path, layout, goodProgram(layout));
                   },
                   "", false}),
    [](const auto& info) { return info.param.label; });

// A build that pins the archive's SHA-256 accepts that archive only: a cached one that differs
// is deleted and downloaded again; a download that differs is rejected like an invalid one.
TEST_F(ManagedChromium, PinnedDigestDecidesWhichArchiveIsUsed) {
    // Takes the hash from the native platform and reads the whole file into memory, so the
    // expected digests do not pass through the fake.
    auto sha256 = [](const std::string& path) {
        auto digest = nativePlatform().sha256();
        const std::string bytes = readBytes(path);
        digest->update(bytes.data(), bytes.size());
        return digest->finishHex();
    };
    const std::string served = servedArchive(goodProgram(layout));
    std::string pin = sha256(served);
    // The pin is handed over in upper case, while the messages are expected with the digest as
    // finishHex writes it. Letter case in a pin must not decide a match.
    for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string expected = sha256(served);

    // A readable cached archive of other content.
    writeBrowserArchive(archive(), layout, goodProgram(layout), {fileEntry("extra.txt", "x")});
    const std::string cached = sha256(archive());
    box.platform.httpClient.script(cftUrl(), {FakeAnswer::file(served)});
    auto result = ensureManagedChromium(work(), layout, pin);
    ASSERT_TRUE(result.ok()) << result.error().text();
    auto lines = box.logLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "cached browser archive SHA-256 check failed: SHA-256 архива не совпал: " +
                            cached + " вместо " + expected);
    EXPECT_EQ(lines[2], "browser download attempt 1/2: " + cftUrl());
    expectPreparedBrowser();

    // The same pinned archive cached: used without a download.
    std::filesystem::remove_all(version());
    // copy_file throws if the target exists, so this step relies on the first start having removed
    // the cached archive.
    std::filesystem::copy_file(served, archive());
    // The recorder keeps requests across starts; without clearing, the download from the first
    // start would still be counted.
    box.platform.httpClient.requests.clear();
    result = ensureManagedChromium(work(), layout, pin);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_TRUE(box.platform.httpClient.requests.empty());

    // Nothing served matches: every attempt fails the check, nothing is kept.
    std::filesystem::remove_all(version());
    box.platform.httpClient.requests.clear();
    const std::string other = box.dir / "other.zip";
    writeBrowserArchive(other, layout, goodProgram(layout), {fileEntry("extra.txt", "x")});
    // An answer is used up by one request, so two attempts at each of two locations need four
    // answers in all.
    box.platform.httpClient.script(cftUrl(), {FakeAnswer::file(other), FakeAnswer::file(other)});
    box.platform.httpClient.script(cdnUrl(), {FakeAnswer::file(other), FakeAnswer::file(other)});
    result = ensureManagedChromium(work(), layout, pin);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "не удалось загрузить собственный Chromium напрямую: SHA-256 архива не совпал: " +
                  sha256(other) + " вместо " + expected);
    // Two locations with two attempts each. The rejection of the cached archive earlier in this
    // log begins with "cached" and is not part of the count.
    EXPECT_EQ(countLines("browser archive SHA-256 check failed: "), 4u);
    EXPECT_FALSE(pathExists(archive()));
    EXPECT_FALSE(pathExists(archive() + ".part"));

    // No pin: the build's setting, empty by default, checks size and shape only.
    EXPECT_EQ(browserArchiveSha256(), "");
}

TEST_F(ManagedChromium, TriesTheMirrorAfterTwoAnswersOf404) {
    // Only the mirror is scripted. FakeHttp answers the unscripted first location with 404 both
    // times.
    box.platform.httpClient.script(cdnUrl(),
                                   {FakeAnswer::file(servedArchive(goodProgram(layout)))});

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(requestedUrls(), (std::vector<std::string>{cftUrl(), cftUrl(), cdnUrl()}));
    EXPECT_EQ(cdnUrl(), CDN + "/builds/cft/151.0.7922.34/win64/chrome-win64.zip");
    // The pause is twice the attempt number: 2 after the first, 4 after the second. The second one
    // is also waited out before moving on to the mirror.
    EXPECT_EQ(box.platform.sleeps, (std::vector<double>{2, 4}));
    auto lines = box.logLines();
    // The fifth line contains a byte count, so it stands for itself here and the next check
    // compares its fixed beginning.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
              (std::vector<std::string>{"browser download attempt 1/2: " + cftUrl(),
                                        "browser download attempt 2/2: " + cftUrl(),
                                        "browser download attempt 1/2: " + cdnUrl(), lines[4]}));
    EXPECT_EQ(lines[4].rfind("browser archive downloaded: " + archive() + " bytes=", 0), 0u);
    // An HTTP status is a response, not a transport failure, and does not get the error line.
    EXPECT_EQ(countLines("browser download error"), 0u);
    expectPreparedBrowser();
}

TEST_F(ManagedChromium, FailsAfterEveryAttemptAtBothLocations) {
    // The four attempts end differently: no response, a body cut off halfway, status 503, and then
    // 404, because the mirror's single answer is used up. The last of them is the one reported.
    box.platform.httpClient.script(cftUrl(), {FakeAnswer::noResponse("connection refused"),
                                              FakeAnswer::broken(std::string(4096, 'x'))});
    box.platform.httpClient.script(cdnUrl(), {FakeAnswer::statusOnly(503, "Service Unavailable")});

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "не удалось загрузить собственный Chromium напрямую: HTTP 404 Not Found");
    // The cause keeps the bare download error, without the prefix that the outer text puts in
    // front.
    EXPECT_EQ(result.error().cause().text(), "HTTP 404 Not Found");
    EXPECT_EQ(requestedUrls(), (std::vector<std::string>{cftUrl(), cftUrl(), cdnUrl(), cdnUrl()}));
    // No pause after a body cut off; 2 x attempt after the rest.
    EXPECT_EQ(box.platform.sleeps, (std::vector<double>{2, 2, 4}));
    EXPECT_EQ(countLines("browser download error: connection refused"), 1u);
    EXPECT_EQ(countLines("browser download error"), 1u);
    EXPECT_EQ(countLines("browser download attempt"), 4u);
    EXPECT_FALSE(pathExists(archive()));
    EXPECT_FALSE(pathExists(archive() + ".part"));
    EXPECT_FALSE(pathExists(version()));
}

// A body that arrives completely but must be refused, the size limit to apply, and the line that
// is logged for it.
struct DownloadCase {
    std::string label;
    std::string body;
    std::uint64_t minSize;
    std::string logLine;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << '"' << c.label << '"';
}

class BrowserDownloadValidation : public ManagedChromium,
                                  public ::testing::WithParamInterface<DownloadCase> {};

// Calls the downloader directly, without the health check and the first-start box, so the log
// holds nothing but its lines. Both attempts receive the same bad body and must be refused alike.
TEST_P(BrowserDownloadValidation, RejectsTheTemporaryAndTriesAgainWithoutPause) {
    const DownloadCase& c = GetParam();
    const std::string url = CFT + "/a.zip";
    box.platform.httpClient.script(url, {FakeAnswer::bytes(c.body), FakeAnswer::bytes(c.body)});

    Error err = downloadRawWithRetries({url}, archive(), 2, c.minSize);

    ASSERT_TRUE(err);
    EXPECT_EQ(box.logLines(),
              (std::vector<std::string>{"browser download attempt 1/2: " + url, c.logLine,
                                        "browser download attempt 2/2: " + url, c.logLine}));
    // The returned error is the logged text after the first ": ". The part before it names the
    // failed check and appears in the log only.
    EXPECT_EQ(c.logLine.substr(c.logLine.find(": ") + 2), err.text());
    EXPECT_TRUE(box.platform.sleeps.empty());
    EXPECT_FALSE(pathExists(archive()));
    EXPECT_FALSE(pathExists(archive() + ".part"));
}

// Both bodies are 1000 bytes long. Against the real minimum the size check refuses them; with the
// limit lowered to 1000 the size is just enough and the ZIP check decides.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BrowserDownloadValidation,
    ::testing::Values(
        DownloadCase{"TooSmall", std::string(1000, 'z'), MIN_BROWSER_ARCHIVE_SIZE,
                     "browser download size check failed: загруженный архив слишком мал: 1000 "
                     "bytes"},
        DownloadCase{"NotAZip", std::string(1000, 'z'), 1000,
                     "browser zip check failed: загруженный файл не является корректным ZIP: zip: "
                     "not a valid zip file"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ManagedChromium, DownloadWithoutAttemptsGivesItsOwnError) {
    // No location, and below it no attempt, means that no request was made and there is no earlier
    // error to pass on, so the function must supply one of its own.
    EXPECT_EQ(downloadRawWithRetries({}, archive(), 2, 1).text(),
              "неизвестная ошибка загрузки Chromium");
    EXPECT_EQ(downloadRawWithRetries({cftUrl()}, archive(), 0, 1).text(),
              "неизвестная ошибка загрузки Chromium");
    EXPECT_TRUE(box.platform.httpClient.requests.empty());
}

// An entry name that must not be extracted, with the part of the error text that follows the
// common prefix.
struct UnsafeCase {
    std::string name;
    std::string error;
};

void PrintTo(const UnsafeCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class ManagedChromiumUnsafeArchive : public ManagedChromium,
                                     public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(ManagedChromiumUnsafeArchive, DeletesStagingAndArchive) {
    // The archive is placed in the cache, so no download is involved. It is a valid ZIP of
    // sufficient size, and the entry name is noticed only during extraction.
    writeBrowserArchive(archive(), layout, goodProgram(layout), {fileEntry(GetParam().name, "x")});

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "не удалось распаковать Chromium: " + GetParam().error);
    EXPECT_FALSE(pathExists(staging()));
    EXPECT_FALSE(pathExists(archive()));
    EXPECT_FALSE(pathExists(version()));
    // The parent folder remains and is empty. It has to exist for this check, as listTree throws
    // on a missing folder.
    EXPECT_EQ(listTree(joinPath(runtimeFolder(work()), "chromium")), std::vector<std::string>{});
}

// "a/../../evil.txt" goes down one level and up two, so it ends above the target just like
// "../evil.txt". No name generator is given, because these names contain characters that test
// names may not have.
INSTANTIATE_TEST_SUITE_P(
    Names, ManagedChromiumUnsafeArchive,
    ::testing::Values(UnsafeCase{"../evil.txt", "небезопасный путь в ZIP: ../evil.txt"},
                      UnsafeCase{"a/../../evil.txt", "небезопасный путь в ZIP: a/../../evil.txt"},
                      UnsafeCase{"..", "путь ZIP выходит за каталог назначения: .."}));

// A name that claims UTF-8 and is not: an ordinary extraction error, cleaned up like the others
// (never an exception that would end the start in the internal-error box).
TEST_F(ManagedChromium, FalselyFlaggedUtf8NameDeletesStagingAndArchive) {
    // 0xCF opens a two-byte UTF-8 sequence, but 0xF0 is not a continuation byte, so neither byte
    // is valid here. The expected message shows each one as U+FFFD, the bytes EF BF BD.
    FixtureEntry bad = fileEntry("chrome-win64/\xcf\xf0.txt", "x");
    // Bit 11 of the ZIP flags declares that the name is UTF-8.
    bad.flags = 0x800;
    writeBrowserArchive(archive(), layout, goodProgram(layout), {bad});

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "не удалось распаковать Chromium: небезопасный путь в ZIP: "
              "chrome-win64/\xEF\xBF\xBD\xEF\xBF\xBD.txt");
    EXPECT_FALSE(pathExists(staging()));
    EXPECT_FALSE(pathExists(archive()));
    EXPECT_FALSE(pathExists(version()));
}

TEST_F(ManagedChromium, StagedBrowserFailingTheCheckKeepsTheArchiveForTheNextStart) {
    // The archive itself passes its checks and extracts without error; only the 32-bit program
    // inside is wrong, which comes to light in staging.
    writeBrowserArchive(archive(), layout, makePeImage(PE_MACHINE_I386, 0x10b, 2 * MIB));

    // The second start finds the same archive and repeats the whole course. Two extractions, two
    // boxes and no request show that the archive was kept and used again.
    for (int start = 1; start <= 2; ++start) {
        auto result = ensureManagedChromium(work(), layout);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text(),
                  "распакованный Chromium не прошёл проверку: неожиданная архитектура chrome.exe: "
                  "0x014c");
        EXPECT_FALSE(pathExists(staging()));
        EXPECT_FALSE(pathExists(version()));
        EXPECT_TRUE(pathExists(archive()));
    }
    EXPECT_EQ(countLines("extracting managed Chromium"), 2u);
    EXPECT_EQ(box.platform.boxes.size(), 2u);
    EXPECT_TRUE(box.platform.httpClient.requests.empty());
}

TEST_F(ManagedChromium, ArchiveWithoutTheProgramFailsTheStagedCheck) {
    FixtureArchive zip;
    // The contents are a good Windows program, but it lies under the other layout's folder and
    // name. Extraction succeeds and the program is then missing at the expected path.
    zip.entries.push_back(fileEntry("chrome-linux64/chrome", goodProgram(layout)));
    zip.gapBeforeDirectory = MIN_BROWSER_ARCHIVE_SIZE;
    writeZipFixture(archive(), zip);

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "распакованный Chromium не прошёл проверку: chrome.exe отсутствует: " +
                  joinPath(staging(), "chrome-win64", "chrome.exe"));
    EXPECT_TRUE(pathExists(archive()));
}

// ---------------------------------------------------------------------------------------------
// Interrupted preparations

TEST_F(ManagedChromium, InterruptedStagingLeavesTheBrowserInPlaceUsable) {
    writeBytes(chrome(), goodProgram(layout));
    // An unusable half-written program in staging. The browser in place is checked first and is
    // healthy, so the call ends there, without a box and with a single log line.
    writeBytes(joinPath(staging(), "chrome-win64", "chrome.exe"), "half");
    writeBrowserArchive(archive(), layout, goodProgram(layout));

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value(), chrome());
    EXPECT_TRUE(box.platform.boxes.empty());
    EXPECT_EQ(box.logLines(), std::vector<std::string>{okLine(chrome())});
}

TEST_F(ManagedChromium, InterruptedActivationIsRepairedAtTheNextStartFromTheCachedArchive) {
    // Cut off between the two renames: the old browser set aside, the new one still staged.
    writeBytes(joinPath(chromiumRetiredFolder(work()), "chrome-win64", "chrome.exe"),
               goodProgram(layout));
    // Staging holds a good program but no resources.pak. Since the final check demands that file,
    // the result must come from a fresh extraction of the archive and not from activating what was
    // staged.
    writeBytes(joinPath(staging(), "chrome-win64", "chrome.exe"), goodProgram(layout));
    writeBrowserArchive(archive(), layout, goodProgram(layout));

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_TRUE(box.platform.httpClient.requests.empty());
    expectPreparedBrowser();
}

TEST_F(ManagedChromium, FailedActivationKeepsArchiveAndStagingUntilTheNextStart) {
    // A file where the version folder belongs makes the rename fail.
    writeBytes(version(), "in the way");
    writeBrowserArchive(archive(), layout, goodProgram(layout));

    auto failed = ensureManagedChromium(work(), layout);

    ASSERT_FALSE(failed.ok());
    // Only the beginning is compared, because the rest of the message depends on the paths.
    EXPECT_EQ(failed.error().text().rfind("не удалось активировать Chromium: rename ", 0), 0u)
        << failed.error().text();
    EXPECT_TRUE(pathExists(archive()));
    EXPECT_TRUE(pathExists(joinPath(staging(), "chrome-win64", "chrome.exe")));

    std::filesystem::remove(version());
    // Staging from the failed start still exists. This extra file would reach the version folder
    // if the next start extracted over it instead of starting from an empty one.
    writeBytes(joinPath(staging(), "leftover.txt"), "from the failed start");
    auto repaired = ensureManagedChromium(work(), layout);

    ASSERT_TRUE(repaired.ok()) << repaired.error().text();
    EXPECT_TRUE(box.platform.httpClient.requests.empty());
    EXPECT_FALSE(pathExists(joinPath(version(), "leftover.txt")));
    expectPreparedBrowser();
}

// ---------------------------------------------------------------------------------------------
// The POSIX build's browser

TEST_F(ManagedChromium, PreparesTheLinuxBuildWithAnElfCheck) {
    // Must come first: the path, URL and program helpers below all read the layout when they are
    // called.
    layout = linuxChromiumLayout();
    // An ELF program of ample size for the wrong machine, so the architecture alone makes it
    // unfit.
    writeBytes(chrome(), makeElfImage(2, ELF_MACHINE_AARCH64, 2 * MIB));
    box.platform.httpClient.script(cftUrl(),
                                   {FakeAnswer::file(servedArchive(goodProgram(layout)))});

    auto result = ensureManagedChromium(work(), layout);

    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result.value(), joinPath(version(), "chrome-linux64", "chrome"));
    EXPECT_EQ(requestedUrls(),
              std::vector<std::string>{
                  CFT + "/chrome-for-testing-public/151.0.7922.34/linux64/chrome-linux64.zip"});
    EXPECT_EQ(archive(),
              joinPath(work(), "bootstrap", "chrome-for-testing-151.0.7922.34-linux64.zip"));
    // The marker and the cleanup are the same for both layouts; only the top folder's name
    // differs, and the helper takes it from the layout.
    expectPreparedBrowser();
    // The program stays runnable.
    EXPECT_NE(std::filesystem::status(chrome()).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
#ifndef _WIN32
    EXPECT_EQ(nativeChromiumLayout().executable, "chrome");
#endif
}

}  // namespace
}  // namespace tallyfern::launcher
