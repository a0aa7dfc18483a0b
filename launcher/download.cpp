/*
 * Fetches a file over HTTP into a ".part" file next to the destination and renames it only after
 * the transfer, the close and any validation have succeeded, so no half-received body is put in
 * the final place. Each attempt gets a fresh TemporarySink, which takes the answer and records how
 * it went. downloadProcedure then reads that record in a fixed order and chooses between pausing,
 * retrying at once and giving up. The installer functions fill a DownloadPlan whose validation
 * checks the size and MD5 of the temporary file.
 */
#include "launcher/download.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "launcher/platform.h"
#include "launcher/platform/files.h"

namespace tallyfern::launcher {

namespace {

// Receives one exchange into the temporary file; only a 200 answer creates it.
class TemporarySink : public HttpSink {
  public:
    TemporarySink(const std::string& destination, const std::string& temporary,
                  std::uint64_t maxBytes)
        : destination_(destination), temporary_(temporary), maxBytes_(maxBytes) {}
    // Covers the ways out of an attempt that never call closeFile. A close error is lost here, so
    // the success path has to close explicitly.
    ~TemporarySink() override { closeFile(); }

    bool begin(int status, const std::string& reason) override {
        status_ = status;
        if (status != 200) {
            // The reason is optional: 404 with "Not Found" gives "HTTP 404 Not Found", and without
            // a reason just "HTTP 404".
            httpError_ =
                errorf("HTTP %s", std::to_string(status) + (reason.empty() ? "" : " " + reason));
            return false;
        }
        // Local failures go to fatal_, which ends the whole download: another request or address
        // would meet the same folder.
        if (Error e = makeDirs(parentPath(destination_))) {
            fatal_ = e;
            return false;
        }
        if (Error e = createTemporary()) {
            fatal_ = e;
            return false;
        }
        return true;
    }

    bool write(const char* data, std::size_t size) override {
        // bytes_ never exceeds maxBytes_ when a limit is set, so the subtraction cannot wrap,
        // while bytes_ + size could. With a limit of 100 and 90 bytes written, a block of 10
        // passes and a block of 11 is refused whole, before any of it is written.
        if (maxBytes_ != 0 && size > maxBytes_ - bytes_) {
            copyError_ = errorf("ответ больше ожидаемого: более %d bytes", maxBytes_);
            return false;
        }
        if (std::fwrite(data, 1, size, file_) != size) {
            copyError_ =
                Error("write " + temporary_ + ": " + std::generic_category().message(errno));
            return false;
        }
        bytes_ += size;
        return true;
    }

    // Can be called repeatedly: file_ is cleared even when fclose fails, because the stream is
    // gone either way, and later calls return success. The result matters, since fclose flushes
    // buffered bytes and a full disk may show up only here.
    Error closeFile() {
        if (!file_) return Error();
        bool failed = std::fclose(file_) != 0;
        file_ = nullptr;
        if (failed)
            return Error("close " + temporary_ + ": " + std::generic_category().message(errno));
        return Error();
    }

    int status() const { return status_; }
    const Error& httpError() const { return httpError_; }
    const Error& fatal() const { return fatal_; }
    const Error& copyError() const { return copyError_; }
    std::uint64_t bytes() const { return bytes_; }
    bool opened() const { return opened_; }

  private:
    Error createTemporary() {
        file_ = files::openForUpdate(temporary_);
        if (!file_)
            return Error("open " + temporary_ + ": " + std::generic_category().message(errno));
        opened_ = true;
        return Error();
    }

    std::string destination_;
    std::string temporary_;
    std::uint64_t maxBytes_ = 0;
    std::FILE* file_ = nullptr;
    // Stays 0 until an answer begins.
    int status_ = 0;
    bool opened_ = false;
    // The three errors are kept apart because downloadProcedure treats them differently:
    // httpError_ leads to a pause and a retry, fatal_ ends everything, copyError_ leads to a retry
    // without a pause.
    Error httpError_;
    Error fatal_;
    Error copyError_;
    // Grows only after a complete fwrite; this count is what validate and onSuccess receive.
    std::uint64_t bytes_ = 0;
};

}  // namespace

// Works through the addresses in order, giving each its full number of attempts, and returns at
// the first success. The checks after each request run from "no answer" to "cannot rename", and
// each one relies on those before it having passed.
Error downloadProcedure(const DownloadPlan& plan) {
    Error last;
    bool attempted = false;
    // Same folder as the destination, so the final rename does not have to move data between
    // volumes.
    const std::string temporary = plan.destination + ".part";
    for (const auto& address : plan.addresses) {
        for (int i = 1; i <= plan.attempts; ++i) {
            attempted = true;
            (void)removeFile(temporary);
            appendLog(plan.attemptLine, i, plan.attempts, address);
            // Built anew for each attempt, so status, errors and byte count start clean.
            TemporarySink sink(plan.destination, temporary, plan.maxBytes);
            HttpOutcome outcome =
                platform().http().get(address, std::string(USER_AGENT), plan.timeoutSeconds, sink);
            if (!outcome.responded) {
                last = outcome.error;
                appendLog(plan.errorLine, last);
                // The pause grows with the attempt number: three failed requests wait 2, 4 and 6
                // seconds, and the count starts again at the next address.
                platform().sleep(2.0 * i);
                continue;
            }
            // Tested before the copy errors, so that a refused answer is reported by its HTTP
            // text.
            if (sink.status() != 200) {
                last = sink.httpError();
                platform().sleep(2.0 * i);
                continue;
            }
            if (sink.fatal()) {
                (void)sink.closeFile();
                return sink.fatal();
            }
            // The sink's own error is preferred because it names the local cause, such as the size
            // limit; otherwise the exchange's error tells of a transfer that broke off.
            Error copy = sink.copyError() ? sink.copyError() : outcome.error;
            // Must come before validation and rename: validation opens the file again by path and
            // needs the buffered bytes on disk, and Windows may refuse to rename or delete a file
            // that is still open.
            Error closed = sink.closeFile();
            if (copy || closed) {
                last = copy ? copy : closed;
                (void)removeFile(temporary);
                continue;
            }
            if (plan.validate) {
                if (Error invalid = plan.validate(temporary, sink.bytes())) {
                    last = invalid;
                    (void)removeFile(temporary);
                    continue;
                }
            }
            if (Error renamed = renamePath(temporary, plan.destination)) {
                last = renamed;
                (void)removeFile(temporary);
                continue;
            }
            if (plan.onSuccess) plan.onSuccess(plan.destination, sink.bytes());
            return Error();
        }
    }
    if (!attempted) return Error(plan.noAttemptError);
    // Every attempt failed; only the most recent error is kept.
    return last;
}

std::string pythonDownloadOrigin() {
    return hostSetting("TALLYFERN_PYTHON_DOWNLOAD_ORIGIN", "https://www.python.org");
}

std::string pythonInstallerUrl() {
    // hostSetting strips trailing slashes and the path constant starts with one, so exactly one
    // slash joins the two.
    return pythonDownloadOrigin() + PYTHON_INSTALLER_PATH;
}

Error verifyInstallerFile(const std::string& path, std::uint64_t expectedSize,
                          std::string_view expectedMd5) {
    Result<std::uint64_t> size = fileSize(path);
    if (!size) return size.error();
    // The cheap size comparison comes first, so a file of the wrong length is rejected without
    // being read.
    if (size.value() != expectedSize)
        return errorf("неверный размер файла: %d вместо %d", size.value(), expectedSize);
    std::FILE* f = files::openForReading(path);
    if (!f) return Error("open " + path + ": " + std::generic_category().message(errno));
    auto md5 = platform().md5();
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) md5->update(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
    // and it must be asked before fclose.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Error("read " + path + ": I/O error");
    std::string digest = md5->finishHex();
    std::string expected(expectedMd5);
    // Only the expected digest is lowered, so the comparison relies on finishHex giving lowercase
    // digits.
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (digest != expected) return errorf("контрольная сумма не совпала: %s", digest);
    return Error();
}

Error verifyPythonInstaller(const std::string& path) {
    return verifyInstallerFile(path, PYTHON_INSTALLER_SIZE, PYTHON_INSTALLER_MD5);
}

Error downloadWithRetries(const std::string& url, const std::string& destination, int attempts) {
    return downloadInstallerWithRetries(url, destination, attempts, PYTHON_INSTALLER_SIZE,
                                        PYTHON_INSTALLER_MD5);
}

Error downloadInstallerWithRetries(const std::string& url, const std::string& destination,
                                   int attempts, std::uint64_t size, std::string_view md5) {
    DownloadPlan plan;
    plan.addresses = {url};
    plan.attempts = attempts;
    plan.destination = destination;
    plan.timeoutSeconds = PYTHON_DOWNLOAD_TIMEOUT;
    // A longer body is cut off during the transfer; a shorter one is caught by the size check in
    // validate.
    plan.maxBytes = size;  // the installer's exact size is known
    plan.attemptLine = "download attempt %d/%d: %s";
    plan.errorLine = "download error: %v";
    plan.noAttemptError = "неизвестная ошибка загрузки";
    // md5 is captured as a view, not a copy, so its text must outlive the plan. That holds because
    // downloadProcedure finishes before this function returns.
    plan.validate = [size, md5](const std::string& temporary, std::uint64_t) -> Error {
        Error e = verifyInstallerFile(temporary, size, md5);
        if (e) appendLog("download verify failed: %v", e);
        return e;
    };
    plan.onSuccess = [](const std::string& dest, std::uint64_t) {
        appendLog("download verified: %s", dest);
    };
    return downloadProcedure(plan);
}

}  // namespace tallyfern::launcher
