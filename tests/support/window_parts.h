// Finds the window's parts the way a user finds them: by what they are and the name they carry.
// A part that is missing ends the program at once with its name, rather than crashing later on
// a null pointer somewhere less telling.
#pragma once

#include <QObject>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "collector/ui/results_model.h"

namespace tallyfern {

template <class T>
T* widget(const QObject& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    if (!found) {
        std::fprintf(stderr, "the window has no part named %s\n", name);
        std::abort();
    }
    return found;
}

// The keyword table's model.
inline KeywordTableModel& table_model(const QObject& window) {
    return *widget<KeywordTableModel>(window, "table_model");
}

}  // namespace tallyfern
