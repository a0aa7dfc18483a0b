#include "fake_platform.h"

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tallyfern::launcher::test {

// Arguments are not quoted, so one containing a space looks like two.
std::string Call::line() const {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
}

// The default status 404 stays in the object but is not seen, because get returns before it
// touches the sink.
Answer Answer::noResponse(std::string error) {
    Answer a;
    a.kind = Kind::NoResponse;
    a.error = std::move(error);
    return a;
}

Answer Answer::answer(int code, std::string reason) {
    Answer a;
    a.status = code;
    a.reason = std::move(reason);
    return a;
}

// Keeps only the count; get produces the bytes in pieces, so a huge download costs no matching
// memory.
Answer Answer::zeros(std::uint64_t size) {
    Answer a;
    a.kind = Kind::Body;
    a.status = 200;
    a.reason = "OK";
    a.size = size;
    return a;
}

Answer Answer::bytes(std::string body) {
    Answer a;
    a.kind = Kind::Body;
    a.status = 200;
    a.reason = "OK";
    a.body = std::move(body);
    return a;
}

// The request is recorded before an answer is chosen, so failed attempts are counted too. The
// three lists grow together: the same index in each belongs to the same request.
HttpOutcome FakeHttp::get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                          HttpSink& sink) {
    urls.push_back(url);
    userAgents.push_back(userAgent);
    timeouts.push_back(timeoutSeconds);
    Answer answer;
    // An unknown address gets an empty queue here, and the default-made Answer then serves as the
    // 404.
    auto& queue = answers[url];
    if (!queue.empty()) {
        answer = queue.front();
        queue.pop_front();
    }
    if (answer.kind == Answer::Kind::NoResponse) return {false, Error(answer.error)};
    // A sink that declines the body does not make the request fail: the response did arrive, so
    // the outcome carries no error.
    if (!sink.begin(answer.status, answer.reason)) return {true, Error()};
    if (answer.kind == Answer::Kind::Status) return {true, Error()};
    if (answer.size) {
        std::string chunk(1 << 20, '\0');
        for (std::uint64_t left = answer.size; left > 0;) {
            // The last piece is cut to what is left: 2,621,440 bytes go out as 1,048,576,
            // 1,048,576 and 524,288. If the sink refuses a piece, sending stops but the outcome
            // still reports no error.
            std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
            if (!sink.write(chunk.data(), n)) break;
            left -= n;
        }
    } else if (!answer.body.empty()) {
        sink.write(answer.body.data(), answer.body.size());
    }
    return {true, Error()};
}

ProcessOutcome exited(int code, std::string output) {
    ProcessOutcome o;
    o.started = true;
    o.exitCode = code;
    // Copied first and moved second; the other order would leave standardOutput without the text.
    o.standardOutput = output;
    o.output = std::move(output);
    return o;
}

// exited puts both texts into both fields, then standardOutput is cut back to out, while output
// keeps the two joined.
ProcessOutcome exitedWith(int code, std::string out, std::string err) {
    ProcessOutcome o = exited(code, out + err);
    o.standardOutput = std::move(out);
    return o;
}

// No earlier platform is remembered, so a nested fake does not bring the outer one back when it
// ends.
FakePlatform::FakePlatform() {
    setPlatform(this);
}
FakePlatform::~FakePlatform() {
    setPlatform(nullptr);
}

// An unset variable and one set to an empty text look the same to the caller.
std::string FakePlatform::getenv(const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
}

// Entries come out sorted by name, as the map keeps them, and not in the order the test set them.
std::vector<std::string> FakePlatform::environment() {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

ProcessOutcome FakePlatform::runCaptured(const std::string& program,
                                         const std::vector<std::string>& args,
                                         CaptureStreams streams) {
    Call call{program, args};
    calls.push_back(call);
    ProcessOutcome outcome = processes ? processes(call) : exited(0);
    // One pipe cannot tell the streams apart.
    if (streams == CaptureStreams::Joined) outcome.standardOutput = outcome.output;
    return outcome;
}

Error FakePlatform::startDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& workingFolder,
                                  const std::vector<std::string>& environment) {
    // Recorded even when detachError makes the start fail, so a test can still inspect the
    // attempt.
    detached.push_back(Call{program, args});
    detachedFolders.push_back(workingFolder);
    detachedEnvironments.push_back(environment);
    return detachError;
}

Result<int> FakePlatform::runAttached(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment) {
    attached.push_back(Call{program, args});
    attachedEnvironments.push_back(environment);
    return attachedOutcome;
}

void FakePlatform::showMessageBox(const std::string& title, const std::string& text,
                                  unsigned style) {
    boxes.push_back(Box{title, text, style});
}

std::string FakePlatform::findOnPath(const std::string& name) {
    auto it = onPath.find(name);
    return it == onPath.end() ? "" : it->second;
}

TempDir::TempDir() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "tallyfern-launcher-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and templ
    // holds the real folder name afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on file system errors, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
}

void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing file reads as an empty text, so a check that needs the difference has to test for
// existence.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> logMessages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(readText(log));
    std::string line;
    while (std::getline(in, line)) {
        // Matches the stamp by shape because a real launcher run uses the real clock. In
        // "2026-01-02 03:04:05 text" the dash is at index 4, a colon at 13, the space at 19, and
        // the message starts at 20.
        if (line.size() > 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ')
            out.push_back(line.substr(20));
        else if (!out.empty())
            out.back() += "\n" + line;
    }
    return out;
}

namespace {
// Low byte first, as ZIP requires: 0x0314 is written as 14 03.
void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, unsigned long v) {
    put16(s, v & 0xffff);
    put16(s, (v >> 16) & 0xffff);
}

}  // namespace

// Writes each entry's header and data at once and collects the central directory in memory, since
// it must follow all entries. Unlike writeText, it does not create the parent folder.
void writeStoredZip(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
    std::ofstream out(path, std::ios::binary);
    std::string directory;
    unsigned long offset = 0;
    for (const auto& [name, data] : entries) {
        unsigned long crc =
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        std::string local;
        put32(local, 0x04034b50);
        put16(local, 20);
        put16(local, 0);
        put16(local, 0);
        put32(local, 0);
        put32(local, crc);
        // Stored data has equal compressed and uncompressed sizes, hence the same value twice.
        put32(local, data.size());
        put32(local, data.size());
        put16(local, name.size());
        put16(local, 0);
        local += name;
        out << local << data;
        put32(directory, 0x02014b50);
        // The high byte 3 marks a Unix origin, which makes the upper half of the external
        // attributes below a file mode.
        put16(directory, (3 << 8) | 20);
        put16(directory, 20);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, data.size());
        put32(directory, data.size());
        put16(directory, name.size());
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        // A regular file with mode 0644: the archive grants no execute permission, not even to the
        // browser program.
        put32(directory, 0100644ul << 16);
        put32(directory, offset);
        directory += name;
        // Moves to the next local header: a one-letter name with 5 bytes of data takes 30 + 1 + 5
        // = 36 bytes.
        offset += local.size() + data.size();
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, entries.size());
    put16(end, entries.size());
    put32(end, directory.size());
    // After the loop offset is the length of all entries, which is exactly where the directory
    // begins.
    put32(end, offset);
    put16(end, 0);
    out << directory << end;
}

Sandbox::Sandbox() {
    fake.env["XDG_DATA_HOME"] = dir.path();
    fake.env["HOME"] = dir / "home";
    // Asked for only after the environment entries are set, so that they can steer the result into
    // the temporary folder.
    work = workFolder();
    setLogPath(logFileFor(work));
}

// This body runs before the members are destroyed, so the log path is reset while the folder still
// exists.
Sandbox::~Sandbox() {
    setLogPath("");
}

std::vector<std::string> Sandbox::logLines() const {
    std::vector<std::string> out;
    std::istringstream in(readText(logFileFor(work)));
    std::string line;
    // Must equal the fake's localTimestamp plus one space; change both together. Lines before the
    // first stamped one are dropped.
    const std::string stamp = "2026-01-02 03:04:05 ";
    while (std::getline(in, line)) {
        if (line.rfind(stamp, 0) == 0)
            out.push_back(line.substr(stamp.size()));
        else if (!out.empty())
            out.back() += "\n" + line;  // continuation of a multi-line message
    }
    return out;
}

}  // namespace tallyfern::launcher::test
