// How the window calls the user back when a run hands a check over: the platform's own sound
// and flashing. On Windows the exclamation sound and FlashWindowEx (caption and taskbar button,
// until the window comes to the front, six times); elsewhere Qt's beep and alert. The window
// holds one and tests replace it.
#pragma once

#include <memory>

class QWidget;

namespace tallyfern {

class Attention {
  public:
    virtual ~Attention() = default;
    virtual void sound() = 0;
    // Flashes the top-level window of `window`.
    virtual void flash(QWidget* window) = 0;
};

std::unique_ptr<Attention> make_platform_attention();

}  // namespace tallyfern
