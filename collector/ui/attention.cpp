#include "collector/ui/attention.h"

#include <QApplication>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tallyfern {

namespace {

#ifdef _WIN32
// QApplication::beep is MessageBeep(MB_OK), and QApplication::alert flashes the taskbar button
// only, and not at all while the window is active: the hand-off asks for more.
class WindowsAttention : public Attention {
  public:
    void sound() override { MessageBeep(MB_ICONEXCLAMATION); }
    void flash(QWidget* window) override {
        if (!window) return;
        FLASHWINFO info{};
        info.cbSize = sizeof(info);
        info.hwnd = reinterpret_cast<HWND>(window->window()->winId());
        info.dwFlags = FLASHW_CAPTION | FLASHW_TRAY | FLASHW_TIMERNOFG;
        info.uCount = 6;
        info.dwTimeout = 0;  // the system's caret blink rate
        FlashWindowEx(&info);
    }
};
#else
class QtAttention : public Attention {
  public:
    void sound() override { QApplication::beep(); }
    void flash(QWidget* window) override {
        if (window) QApplication::alert(window->window(), 0);
    }
};
#endif

}  // namespace

std::unique_ptr<Attention> make_platform_attention() {
#ifdef _WIN32
    return std::make_unique<WindowsAttention>();
#else
    return std::make_unique<QtAttention>();
#endif
}

}  // namespace tallyfern
