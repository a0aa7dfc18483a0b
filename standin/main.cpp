// tallyfern-standin: the local stand-in for Direct's forecast tool (see standin.h). Prints one
// line "ORIGIN <direct> ACCOUNT <account>" once it listens and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standin/standin.h"

namespace {

// Turns the command line into an Options value, runs one Standin with it and waits for a signal.
// Options are read first, and a bad one ends the process with code 2 before a port is opened. The
// signals are then blocked, the servers started, and the line with both origins printed and
// flushed for whoever launched the process. The main thread sleeps in sigwait while the server
// threads work; leaving the try block destroys the Standin, which stops them.
const char* USAGE =
    "Использование: tallyfern-standin [параметры]\n"
    "  --port N             порт Директа (0: любой свободный)\n"
    "  --account-port N     порт страницы входа (0: любой свободный)\n"
    "  --batch-delay-ms N   задержка каждого ответа прогноза, мс\n"
    "  --rate-429 X         доля ответов 429 (0..1)\n"
    "  --rate-captcha X     доля переходов на CAPTCHA (0..1)\n"
    "  --captcha-at N       запрос прогноза номер N ведёт на CAPTCHA\n"
    "  --rate-validation X  доля требований проверки фраз (0..1)\n"
    "  --rate-missing X     доля фраз, пропущенных в ответе (0..1)\n"
    "  --rate-missing-once X  доля фраз (по самой фразе), пропущенных в первом ответе\n"
    "  --captcha-every N    каждый N-й запрос прогноза ведёт на CAPTCHA\n"
    "  --dead-handlers N    страница называет ещё N обработчиков, отвечающих 404\n"
    "  --answer-shape S     форма ответа: no-key2phrase или renamed-key\n"
    "  --shape-from N       новая форма ответа начиная с запроса прогноза номер N\n"
    "  --login              сначала показать страницу входа\n"
    "  --seed N             зерно случайных событий\n"
    "  --request-log FILE   журнал запросов (строки JSON)\n";

// The whole text must be a number: "0.25" gives 0.25, while "0.25x" leaves the end pointer on the
// "x" and exits with code 2. Both bounds are allowed, so 0 and 1 pass.
double rate(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0 || value > 1) {
        std::fprintf(stderr, "tallyfern-standin: доля должна быть от 0 до 1: %s\n", text);
        std::exit(2);
    }
    return value;
}

long long number(const char* text) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // An empty text has its end at '\0' too, so only the comparison with the start shows that no
    // digits were read.
    if (end == text || *end != '\0' || value < 0) {
        std::fprintf(stderr, "tallyfern-standin: ожидалось целое число: %s\n", text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    tallyfern::standin::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        // Steps i onto the value, and the loop's own ++i then passes it. Call it once per option,
        // and only after has_value was found true.
        auto next = [&] { return argv[++i]; };
        // The options without a value are tested before has_value, so they also work as the last
        // argument.
        if (arg == "--login") {
            options.require_login = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (!has_value) {
            // Reached by a last argument that is not one of the flags above, so a closing "--port"
            // gets this message as well.
            std::fprintf(stderr, "tallyfern-standin: неизвестный параметр %s\n%s", argv[i], USAGE);
            return 2;
        } else if (arg == "--port") {
            options.port = static_cast<int>(number(next()));
        } else if (arg == "--account-port") {
            options.account_port = static_cast<int>(number(next()));
        } else if (arg == "--batch-delay-ms") {
            options.batch_delay_ms = static_cast<int>(number(next()));
        } else if (arg == "--rate-429") {
            options.rate_429 = rate(next());
        } else if (arg == "--rate-captcha") {
            options.rate_captcha = rate(next());
        } else if (arg == "--captcha-at") {
            options.captcha_at_post = static_cast<int>(number(next()));
        } else if (arg == "--rate-validation") {
            options.rate_validation = rate(next());
        } else if (arg == "--rate-missing") {
            options.rate_missing = rate(next());
        } else if (arg == "--rate-missing-once") {
            options.rate_missing_once = rate(next());
        } else if (arg == "--captcha-every") {
            options.captcha_every = static_cast<int>(number(next()));
        } else if (arg == "--dead-handlers") {
            options.dead_handlers = static_cast<int>(number(next()));
        } else if (arg == "--answer-shape") {
            options.answer_shape = next();
            // Checked here because the server only compares the text with these two names; another
            // one would silently give the usual answer.
            if (options.answer_shape != "no-key2phrase" && options.answer_shape != "renamed-key") {
                std::fprintf(stderr, "tallyfern-standin: неизвестная форма ответа: %s\n",
                             options.answer_shape.c_str());
                return 2;
            }
        } else if (arg == "--shape-from") {
            options.shape_from_post = static_cast<int>(number(next()));
        } else if (arg == "--seed") {
            options.seed = static_cast<std::uint64_t>(number(next()));
        } else if (arg == "--request-log") {
            options.request_log = next();
        } else {
            std::fprintf(stderr, "tallyfern-standin: неизвестный параметр %s\n%s", argv[i], USAGE);
            return 2;
        }
    }

    // The signals are taken by sigwait below, not by a handler, so block them before any
    // server thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit this mask, so neither server thread can take the signal. Unblocked, its
    // default action would end the process without running the destructor.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        // The constructor throws when the log cannot be opened or a port cannot be bound, which
        // ends in exit code 1 and no ORIGIN line.
        tallyfern::standin::Standin standin(options);
        std::printf("ORIGIN %s ACCOUNT %s\n", standin.origin().c_str(),
                    standin.account_origin().c_str());
        // Output to a pipe is held in a buffer, and the process now sleeps, so without the flush a
        // waiting parent would not see the line.
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tallyfern-standin: %s\n", error.what());
        return 1;
    }
    return 0;
}
