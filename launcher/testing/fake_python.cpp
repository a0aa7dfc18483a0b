// Stand-in for the runtime's python.exe in the Wine tests. It answers the usability probe and
// the runtime health check the way a healthy runtime would; the node path it reports lies
// beside it in a "driver" folder.
#include <windows.h>

#include <cstdio>
#include <string>

static std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain(int argc, wchar_t** argv) {
    wchar_t self[4096];
    DWORD n = GetModuleFileNameW(nullptr, self, 4096);
    if (n == 0 || n >= 4096) return 3;
    std::string exe = utf8(self);
    if (argc >= 2 && std::wstring(argv[1]) == L"--version") {
        std::printf("Python 3.12.10\n");
        return 0;
    }
    if (argc >= 3 && std::wstring(argv[1]) == L"-c") {
        std::wstring program = argv[2];
        if (program.find(L"playwright") != std::wstring::npos) {
            std::string folder = exe.substr(0, exe.find_last_of('\\'));
            std::printf("1.62.0 %s\\driver\\node.exe v20.19.0\n", folder.c_str());
            return 0;
        }
        if (program.find(L"sys.executable") != std::wstring::npos) {
            std::printf("%s\n", exe.c_str());
            return 0;
        }
        return 0;
    }
    return 2;
}
