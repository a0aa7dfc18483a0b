#include "fake_platform.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tallyfern::launcher::test {

std::string Call::line() const {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
}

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

HttpOutcome FakeHttp::get(const std::string& url, const std::string& userAgent, int timeoutSeconds,
                          HttpSink& sink) {
    urls.push_back(url);
    userAgents.push_back(userAgent);
    timeouts.push_back(timeoutSeconds);
    Answer answer;
    auto& queue = answers[url];
    if (!queue.empty()) {
        answer = queue.front();
        queue.pop_front();
    }
    if (answer.kind == Answer::Kind::NoResponse) return {false, Error(answer.error)};
    if (!sink.begin(answer.status, answer.reason)) return {true, Error()};
    if (answer.kind == Answer::Kind::Status) return {true, Error()};
    if (answer.size) {
        std::string chunk(1 << 20, '\0');
        for (std::uint64_t left = answer.size; left > 0;) {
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
    o.output = std::move(output);
    return o;
}

FakePlatform::FakePlatform() {
    setPlatform(this);
}
FakePlatform::~FakePlatform() {
    setPlatform(nullptr);
}

std::string FakePlatform::getenv(const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
}

std::vector<std::string> FakePlatform::environment() {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

ProcessOutcome FakePlatform::runCaptured(const std::string& program,
                                         const std::vector<std::string>& args) {
    Call call{program, args};
    calls.push_back(call);
    return processes ? processes(call) : exited(0);
}

Error FakePlatform::startDetached(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& workingFolder,
                                  const std::vector<std::string>& environment) {
    detached.push_back(Call{program, args});
    detachedFolders.push_back(workingFolder);
    detachedEnvironments.push_back(environment);
    return detachError;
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
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Sandbox::Sandbox() {
    fake.env["XDG_DATA_HOME"] = dir.path();
    fake.env["HOME"] = dir / "home";
    work = workFolder();
    setLogPath(logFileFor(work));
}

Sandbox::~Sandbox() {
    setLogPath("");
}

std::vector<std::string> Sandbox::logLines() const {
    std::vector<std::string> out;
    std::istringstream in(readText(logFileFor(work)));
    std::string line;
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
