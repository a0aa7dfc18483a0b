// The results workbook and the diagnostic bundle.
#include "collector/ui/app.h"

namespace tallyfern {

void App::export_xlsx() {}
void App::export_diagnostics() {}

}  // namespace tallyfern
