#include "collector/ui/background_work.h"

namespace tallyfern {

BackgroundWork::BackgroundWork(App& app, const BackgroundTask::Post& post)
    : run_host_(app),
      run_(run_host_),
      loader_(post),
      planner_(post),
      exporter_(post),
      retired_(post) {}

BackgroundWork::~BackgroundWork() {
    end();
}

void BackgroundWork::start_account_tool(std::function<void()> body) {
    std::lock_guard lock(account_mutex_);
    if (account_.joinable()) account_.join();
    account_ = std::thread(std::move(body));
}

void BackgroundWork::end() {
    run_.request_end();
    exporter_.request_stop();
    loader_.request_stop();
    planner_.request_stop();
    checks_.cancel();
    account_closing_ = true;

    run_.join();
    exporter_.wait();
    loader_.wait();
    planner_.wait();
    checks_.cancel_and_join();
    {
        std::lock_guard lock(account_mutex_);
        if (account_.joinable()) account_.join();
    }
    retired_.wait();
}

}  // namespace tallyfern
