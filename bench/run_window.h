// The window as the run benchmarks set it up: no pauses, all three modes, and a list of a
// third as many keywords as the run has values (rounded up).
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <string>
#include <vector>

#include "collector/ui/app.h"
#include "tests/support/window_parts.h"

namespace tallyfern::bench {

// Gives how many keywords were listed.
inline std::size_t prepare_three_mode_run(App& app, int values) {
    widget<QLineEdit>(app, "batch_delay_var")->setText("0");
    widget<QLineEdit>(app, "challenge_cooldown_var")->setText("0");
    widget<QCheckBox>(app, "mode_base")->setChecked(true);
    widget<QCheckBox>(app, "mode_phrase")->setChecked(true);
    widget<QCheckBox>(app, "mode_exact")->setChecked(true);
    std::vector<std::string> keywords;
    for (int i = 1; i <= (values + 2) / 3; ++i)
        keywords.push_back("ремонт ноутбуков " + std::to_string(i));
    app.add_keywords(keywords);
    return keywords.size();
}

}  // namespace tallyfern::bench
