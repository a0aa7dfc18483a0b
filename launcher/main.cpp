// The launcher's entry: no command line, no console; one pass through the start-up sequence.
#include "launcher/startup.h"

#ifdef _WIN32
#include <windows.h>

int wmain() {
    // Libraries loaded from here on come from System32 only, never from the folder the launcher
    // was downloaded to.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    return tallyfern::launcher::launcherMain(tallyfern::launcher::carriedCollector());
}
#else
int main() {
    return tallyfern::launcher::launcherMain(tallyfern::launcher::carriedCollector());
}
#endif
