// Run control and the manual hand-off's buttons.
#include "collector/ui/app.h"

namespace tallyfern {

void App::start_parsing() {}
void App::stop() {}
void App::resume_parsing() {}
void App::retry_errors() {}
void App::test_parsing() {}
void App::request_show_browser() {}
void App::manual_challenge_completed() {}

}  // namespace tallyfern
