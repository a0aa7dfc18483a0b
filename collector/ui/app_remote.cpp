// Remote control and the legal notice.
#include "collector/ui/app.h"

namespace tallyfern {

void App::show_remote_news() {}
void App::show_legal_notice() {}
void App::start_remote_control_check() {}
void App::maybe_show_legal_notice() {}
bool App::_remote_gate_ok() { return true; }

}  // namespace tallyfern
