// The launcher's entry: one pass through the start-up sequence. Without arguments it starts the
// collector's window; with a command (`tallyfern-launcher status P.tfproj`) it prepares the same
// and runs the collector with those arguments in the foreground, on the caller's console.
#include <string>
#include <vector>

#include "launcher/startup.h"

#ifdef _WIN32
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    // Libraries loaded from here on come from System32 only, never from the folder the launcher
    // was downloaded to.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
        args.push_back(std::move(arg));
    }
    return tallyfern::launcher::launcherMain(tallyfern::launcher::carriedCollector(), args);
}
#else
int main(int argc, char** argv) {
    return tallyfern::launcher::launcherMain(tallyfern::launcher::carriedCollector(),
                                             std::vector<std::string>(argv + 1, argv + argc));
}
#endif
