// A stand-in for a DLL planted beside the launcher (a "winhttp.dll" in a Downloads folder) in
// the Wine tests: loading it leaves "planted-dll-ran.txt" in its own folder.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[4096];
        DWORD n = GetModuleFileNameW(self, path, 4096);
        if (n == 0 || n >= 4096) return TRUE;
        std::wstring marker(path, n);
        marker = marker.substr(0, marker.find_last_of(L'\\') + 1) + L"planted-dll-ran.txt";
        HANDLE f = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    }
    return TRUE;
}
