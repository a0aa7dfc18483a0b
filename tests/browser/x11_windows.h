// Closes a browser window as a user does: the window manager's "delete window" request, sent
// straight to the window (Xvfb has no window manager).
#pragma once

#include <vector>

namespace tallyfern::test {

// Sends the request to every visible top-level window owned by one of `pids`; answers how
// many windows got it (0 without a display).
int close_windows_of(const std::vector<int>& pids);

}  // namespace tallyfern::test
