// Waiting for the window's background work the way the program itself waits: in Qt's event
// loop, asleep between events. (A loop of processEvents() calls would spin a core and take
// it from the very threads being measured.)
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace tallyfern::bench {

inline void wait_in_event_loop(const std::function<bool()>& done) {
    if (done()) return;
    QEventLoop loop;
    QTimer check;
    check.setInterval(10);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start();
    loop.exec();
}

}  // namespace tallyfern::bench
