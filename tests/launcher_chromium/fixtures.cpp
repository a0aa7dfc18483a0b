/*
 * Test support for the launcher: temporary folders, file helpers, minimal PE and ELF images, a
 * scripted HTTP client and a platform that records instead of acting. LauncherSandbox ties them
 * together by installing the fake platform and the log path on construction and withdrawing them
 * on destruction. A test queues answers per URL, the launcher code consumes them through
 * FakeHttp::get, and the test then reads back the recorded requests, message boxes and log lines.
 */
#include "launcher_chromium/fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tallyfern::launcher::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tallyfern-chromium-XXXXXX").string();
    // mkdtemp creates the folder and overwrites the X characters in place, so it needs a writable
    // buffer, and the path may be stored only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A failed removal goes into ec and is ignored, because an exception leaving a destructor
    // would end the test program.
    fs::remove_all(path_, ec);
}

// Creates missing parent folders and replaces an existing file, so tests can name deep paths
// directly.
void writeBytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an error, so a comparison with non-empty
// contents still fails for a missing file.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeSparse(const std::string& path, std::uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    writeBytes(path, "");
    // Growing the file by resizing fills it with zeros. Where the file system supports holes, even
    // a very large file takes hardly any space or time.
    fs::resize_file(path, size);
}

bool pathExists(const std::string& path) {
    std::error_code ec;
    // Looks at the entry itself without following links, so a dangling symlink counts as present.
    // An error is treated as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

// Lists files and folders with "/" between the parts, relative to the given folder. Sorting is
// needed because directory iteration has no fixed order. A missing folder throws, an empty one
// gives an empty list.
std::vector<std::string> listTree(const std::string& folder) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        names.push_back(fs::relative(it->path(), folder).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
// Little-endian, as both image formats are written here: 0x8664 becomes the bytes 64 86. The
// caller must leave room for both bytes.
void set16(std::string& s, std::size_t at, std::uint64_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void set32(std::string& s, std::size_t at, std::uint64_t v) {
    set16(s, at, v & 0xFFFF);
    set16(s, at + 2, (v >> 16) & 0xFFFF);
}
void set64(std::string& s, std::size_t at, std::uint64_t v) {
    set32(s, at, v & 0xFFFFFFFF);
    set32(s, at + 4, v >> 32);
}
}  // namespace

std::string makePeImage(std::uint16_t machine, std::uint16_t magic, std::size_t size) {
    const bool plus = magic == 0x20b;
    // The fixed part is 112 bytes for PE32+ and 96 for PE32, followed by 16 data directories of 8
    // bytes, giving 240 or 224.
    const std::size_t optionalSize = (plus ? 112 : 96) + 16 * 8;
    // The image is built in at least 0x400 bytes so that the header writes stay inside the string.
    // The final resize then cuts it to the requested size, which may cut into the headers.
    std::string image(std::max<std::size_t>(size, 0x400), '\0');
    image[0] = 'M';
    image[1] = 'Z';
    set32(image, 0x3C, PE_OFFSET);
    // The length is passed explicitly because the signature ends in two zero bytes that a plain C
    // string would lose.
    image.replace(PE_OFFSET, 4, std::string("PE\0\0", 4));
    set16(image, PE_COFF, machine);
    set16(image, PE_COFF + 2, 1);  // one section
    set16(image, PE_COFF + 16, optionalSize);
    set16(image, PE_COFF + 18, 0x0022);  // executable, large-address aware
    set16(image, PE_OPTIONAL, magic);
    // The number of data directories sits at a different offset in the two formats; the
    // directories themselves stay zero.
    set32(image, PE_OPTIONAL + (plus ? 108 : 92), 16);
    const std::size_t section = PE_OPTIONAL + optionalSize;
    image.replace(section, 5, ".text");
    image.resize(size);
    return image;
}

std::string makeElfImage(std::uint8_t elfClass, std::uint16_t machine, std::size_t size) {
    const bool wide = elfClass == 2;
    // 128 bytes hold the header and one program header in either class: 64 + 56 = 120 or 52 + 32 =
    // 84.
    std::string image(std::max<std::size_t>(size, 128), '\0');
    // The literal is split because "\x7fE" would take the E as another hex digit.
    image.replace(0, 4,
                  "\x7f"
                  "ELF");
    image[4] = static_cast<char>(elfClass);
    image[5] = 1;         // little-endian
    image[6] = 1;         // version
    set16(image, 16, 3);  // position-independent executable
    set16(image, 18, machine);
    set32(image, 20, 1);
    if (wide) {
        set64(image, 32, 64);  // program headers right after the header
        set16(image, 52, 64);
        set16(image, 54, 56);
        set16(image, 56, 1);
    } else {
        set32(image, 28, 52);
        set16(image, 40, 52);
        set16(image, 42, 32);
        set16(image, 44, 1);
    }
    image.resize(size);
    return image;
}

// ---------------------------------------------------------------------------------------------

FakeAnswer FakeAnswer::noResponse(std::string error) {
    // The last field depends on the kind: an error text here, the body for byte answers, a path
    // for file answers.
    return {Kind::NoResponse, 0, "", std::move(error)};
}
FakeAnswer FakeAnswer::statusOnly(int status, std::string reason) {
    return {Kind::Status, status, std::move(reason), ""};
}
FakeAnswer FakeAnswer::bytes(std::string body) {
    return {Kind::BodyBytes, 200, "OK", std::move(body)};
}
FakeAnswer FakeAnswer::file(std::string path) {
    // Only the path is stored. The file is read when the request arrives, so it must still exist
    // then.
    return {Kind::BodyFile, 200, "OK", std::move(path)};
}
FakeAnswer FakeAnswer::broken(std::string body) {
    return {Kind::BrokenBody, 200, "OK", std::move(body)};
}

void FakeHttp::script(const std::string& url, std::vector<FakeAnswer> answers) {
    // Answers are appended, so a second call for the same URL continues the queue instead of
    // replacing it.
    auto& queue = answers_[url];
    for (auto& a : answers) queue.push_back(std::move(a));
}

HttpOutcome FakeHttp::get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                          HttpSink& sink) {
    requests.push_back({url, userAgent, timeoutSeconds});
    // The answer for a URL that was not scripted or whose queue has run out.
    FakeAnswer answer = FakeAnswer::statusOnly(404, "Not Found");
    auto it = answers_.find(url);
    if (it != answers_.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
    }
    HttpOutcome outcome;
    if (answer.kind == FakeAnswer::Kind::NoResponse) {
        outcome.error = Error(answer.data);
        return outcome;
    }
    outcome.responded = true;
    // The sink sees the status first and may decline the body. That counts as a response without a
    // transport error.
    if (!sink.begin(answer.status, answer.reason)) return outcome;
    if (answer.kind == FakeAnswer::Kind::BodyBytes) {
        sink.write(answer.data.data(), answer.data.size());
    } else if (answer.kind == FakeAnswer::Kind::BrokenBody) {
        // Delivers half the body, for example 2048 of 4096 bytes, and then reports an error, so
        // the outcome has both a response and a failure.
        sink.write(answer.data.data(), answer.data.size() / 2);
        outcome.error = Error("Operation timed out after 900000 milliseconds");
    } else if (answer.kind == FakeAnswer::Kind::BodyFile) {
        std::FILE* f = std::fopen(answer.data.c_str(), "rb");
        if (!f) throw std::runtime_error("cannot read " + answer.data);
        std::vector<char> buffer(256 * 1024);
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            // A sink that returns false stops the transfer; no error is set for it here.
            if (!sink.write(buffer.data(), n)) break;
        }
        std::fclose(f);
    }
    return outcome;
}

std::string FakePlatform::getenv(const std::string& name) {
    auto it = env.find(name);
    // An unset variable and an empty one look the same to the caller.
    return it == env.end() ? "" : it->second;
}

std::vector<std::string> FakePlatform::environment() {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

ProcessOutcome FakePlatform::runCaptured(const std::string&, const std::vector<std::string>&,
                                         CaptureStreams) {
    ProcessOutcome outcome;
    // Starting a process fails by design, here and in startDetached, so no test can launch
    // anything on the host.
    outcome.startError = "no processes in these tests";
    return outcome;
}

Error FakePlatform::startDetached(const std::string&, const std::vector<std::string>&,
                                  const std::string&, const std::vector<std::string>&) {
    return Error("no processes in these tests");
}

void FakePlatform::showMessageBox(const std::string& title, const std::string& text,
                                  unsigned style) {
    boxes.push_back({title, text, style});
}

LauncherSandbox::LauncherSandbox() {
    // The registered platform is a member of this object, so the pointer is valid only during the
    // sandbox's lifetime.
    setPlatform(&platform);
    setLogPath(log());
}

LauncherSandbox::~LauncherSandbox() {
    setLogPath("");
    // Runs before the members are destroyed, so the global pointer is withdrawn while the platform
    // still exists.
    setPlatform(nullptr);
}

std::vector<std::string> LauncherSandbox::logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log());
    std::string line;
    const std::string stamp = "2026-01-02 03:04:05 ";
    while (std::getline(in, line)) {
        // Removes the expected time stamp so that tests compare only the messages. A line with any
        // other stamp is kept whole and fails the comparison. A log that was not created gives an
        // empty list.
        lines.push_back(line.rfind(stamp, 0) == 0 ? line.substr(stamp.size()) : line);
    }
    return lines;
}

}  // namespace tallyfern::launcher::testing
