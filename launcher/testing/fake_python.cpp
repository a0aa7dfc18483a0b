// Stand-in for the runtime's python.exe in the Wine tests. It answers the usability probe and
// the runtime health check the way a healthy runtime would; the node path it reports lies
// beside it in a "driver" folder. Like Python 3.12 on Windows it writes to a pipe in the ANSI
// code page unless PYTHONUTF8=1 is set (TALLYFERN_FAKE_PYTHON_ANSI=1: always ANSI, as a Python
// that ignores the variable), and the health check ends with a warning on standard error.
#include <windows.h>

#include <cstdio>
#include <string>

static bool environmentIs(const wchar_t* name, const wchar_t* value) {
    wchar_t buffer[64];
    DWORD n = GetEnvironmentVariableW(name, buffer, 64);
    return n > 0 && n < 64 && std::wstring(buffer) == value;
}

static std::string encoded(const std::wstring& text) {
    const bool utf8 =
        environmentIs(L"PYTHONUTF8", L"1") && !environmentIs(L"TALLYFERN_FAKE_PYTHON_ANSI", L"1");
    const UINT page = utf8 ? CP_UTF8 : CP_ACP;
    int n = WideCharToMultiByte(page, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(page, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain(int argc, wchar_t** argv) {
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    if (n == 0 || n >= 4096) return 3;
    std::wstring exe = self;
    if (argc >= 2 && std::wstring(argv[1]) == L"--version") {
        std::printf("Python 3.12.10\n");
        return 0;
    }
    if (argc >= 3 && std::wstring(argv[1]) == L"-c") {
        std::wstring program = argv[2];
        if (program.find(L"playwright") != std::wstring::npos) {
            std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
            std::printf("1.62.0 %s\\driver\\node.exe v20.19.0\n", encoded(folder).c_str());
            std::fflush(stdout);
            std::fprintf(stderr, "%s\\Lib\\warnings.py:1: UserWarning: a b c\n",
                         encoded(folder).c_str());
            return 0;
        }
        if (program.find(L"sys.executable") != std::wstring::npos) {
            std::printf("%s\n", encoded(exe).c_str());
            return 0;
        }
        return 0;
    }
    return 2;
}
