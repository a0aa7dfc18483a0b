// Stand-in for the managed chrome.exe in the Wine tests: a real x86-64 PE image. The test pads
// it past 1 MiB; the launcher only reads its headers.
int wmain() {
    return 0;
}
