// Stand-in for the collector program in launcher tests: records how it was started into
// "fake-collector-record.txt" in its working folder (one "arg=", "cwd=" and "env=" line each).
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>

static std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

int wmain(int argc, wchar_t** argv) {
    std::string record;
    for (int i = 0; i < argc; ++i) record += "arg=" + utf8(argv[i]) + "\n";
    wchar_t cwd[4096];
    DWORD n = GetCurrentDirectoryW(4096, cwd);
    record += "cwd=" + (n > 0 && n < 4096 ? utf8(cwd) : std::string()) + "\n";
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) record += "env=" + utf8(p) + "\n";
    if (block) FreeEnvironmentStringsW(block);
    FILE* f = _wfopen(L"fake-collector-record.txt", L"wb");
    if (!f) return 1;
    fwrite(record.data(), 1, record.size(), f);
    fclose(f);
    return 0;
}
#else
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    std::string record;
    for (int i = 0; i < argc; ++i) record += std::string("arg=") + argv[i] + "\n";
    char cwd[4096];
    record += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
    for (char** e = environ; *e; ++e) record += std::string("env=") + *e + "\n";
    // Written whole under a temporary name, so a reader never sees half a record.
    FILE* f = std::fopen("fake-collector-record.txt.tmp", "wb");
    if (!f) return 1;
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
    return std::rename("fake-collector-record.txt.tmp", "fake-collector-record.txt") == 0 ? 0 : 1;
}
#endif
