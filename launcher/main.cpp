// The launcher's entry: no command line, no console; one pass through the start-up sequence.
#include "launcher/startup.h"

#ifdef _WIN32
int wmain() {
    return tallyfern::launcher::launcherMain(tallyfern::launcher::carriedCollector());
}
#else
int main() {
    return tallyfern::launcher::launcherMain(tallyfern::launcher::carriedCollector());
}
#endif
