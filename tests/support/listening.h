// Waiting for a test server's accept loop.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace tallyfern::test {

// Server::stop() only ends an accept loop that is already running; stopping a server whose
// listening thread has not reached the loop yet leaves that thread (and its join) hanging.
// Call this after starting the thread, before anything may stop the server.
inline void wait_until_listening(const httplib::Server& server) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace tallyfern::test
