#include "collector/cli/console.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace tallyfern::console {

namespace {

std::atomic<bool> interrupt_flag{false};
bool input_closed = false;

#ifdef _WIN32

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// A console gets UTF-16 (any code page shows Cyrillic); a file or pipe gets the console's
// output code page when there is a console (what cmd and PowerShell read it with), else UTF-8.
void write_handle(DWORD which, std::string_view text) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    const std::wstring w = wide(text);
    if (GetConsoleMode(h, &mode)) {
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    UINT cp = GetConsoleOutputCP();
    if (cp == 0) cp = CP_UTF8;
    std::string bytes;
    if (cp == CP_UTF8) {
        bytes.assign(text);
    } else {
        const int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                          nullptr, nullptr);
        bytes.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), bytes.data(), n, nullptr,
                            nullptr);
    }
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        interrupt_flag = true;
        return TRUE;
    }
    return FALSE;
}

#endif

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    std::vector<std::string> out;
    int n = 0;
    wchar_t** wide_argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide_argv) return out;
    for (int i = 1; i < n; ++i) {
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, arg.data(), size, nullptr, nullptr);
        out.push_back(std::move(arg));
    }
    LocalFree(wide_argv);
    return out;
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

void attach() {
#ifdef _WIN32
    // A window program has no console of its own; streams redirected by the caller are already
    // there, the rest go to the console it was started from (if any).
    const auto usable = [](DWORD which) {
        HANDLE h = GetStdHandle(which);
        return h != nullptr && h != INVALID_HANDLE_VALUE;
    };
    const bool had_out = usable(STD_OUTPUT_HANDLE);
    const bool had_err = usable(STD_ERROR_HANDLE);
    const bool had_in = usable(STD_INPUT_HANDLE);
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        const auto open = [](const wchar_t* name, DWORD access) {
            return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        };
        if (!had_out)
            SetStdHandle(STD_OUTPUT_HANDLE, open(L"CONOUT$", GENERIC_READ | GENERIC_WRITE));
        if (!had_err)
            SetStdHandle(STD_ERROR_HANDLE, open(L"CONOUT$", GENERIC_READ | GENERIC_WRITE));
        if (!had_in) SetStdHandle(STD_INPUT_HANDLE, open(L"CONIN$", GENERIC_READ | GENERIC_WRITE));
    }
#endif
}

void out(std::string_view text) {
#ifdef _WIN32
    write_handle(STD_OUTPUT_HANDLE, text);
#else
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
#endif
}

void err(std::string_view text) {
#ifdef _WIN32
    write_handle(STD_ERROR_HANDLE, text);
#else
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
#endif
}

bool err_is_terminal() {
#ifdef _WIN32
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool line_ready(int ms) {
    if (input_closed) return false;
#ifdef _WIN32
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        input_closed = true;
        return false;
    }
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        // Key presses wait in the console's queue: only a complete line is read.
        if (WaitForSingleObject(h, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
        INPUT_RECORD records[64];
        DWORD n = 0;
        if (!PeekConsoleInputW(h, records, 64, &n)) return false;
        bool enter = false;
        for (DWORD i = 0; i < n; ++i)
            enter =
                enter || (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown &&
                          records[i].Event.KeyEvent.wVirtualKeyCode == VK_RETURN);
        if (!enter) {
            // Other keys and events are dropped so the wait does not wake for them again.
            if (n > 0) ReadConsoleInputW(h, records, n, &n);
            return false;
        }
        wchar_t buf[512];
        DWORD read = 0;
        ReadConsoleW(h, buf, 512, &read, nullptr);
        return true;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
        // A file: read a byte at a time up to the line's end.
        char c = 0;
        DWORD read = 0;
        while (ReadFile(h, &c, 1, &read, nullptr) && read == 1)
            if (c == '\n') return true;
        input_closed = true;
        return false;
    }
    if (available == 0) {
        Sleep(static_cast<DWORD>(ms));
        return false;
    }
    char c = 0;
    DWORD read = 0;
    while (ReadFile(h, &c, 1, &read, nullptr) && read == 1)
        if (c == '\n') return true;
    input_closed = true;
    return false;
#else
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    // Bytes up to the line's end; a line is short, so a byte at a time is fine.
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            input_closed = true;
            return false;
        }
        if (c == '\n') return true;
    }
#endif
}

bool input_ended() {
    return input_closed;
}

void catch_interrupt() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = [](int) { interrupt_flag = true; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

bool interrupted() {
    return interrupt_flag;
}

std::string read_all_input() {
#ifdef _WIN32
    // The C runtime's stdin of a window program is not the handle attach() set up.
    std::string text;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    char buf[65536];
    DWORD n = 0;
    while (h != nullptr && h != INVALID_HANDLE_VALUE && ReadFile(h, buf, sizeof buf, &n, nullptr) &&
           n > 0)
        text.append(buf, n);
    return text;
#else
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
#endif
}

}  // namespace tallyfern::console
