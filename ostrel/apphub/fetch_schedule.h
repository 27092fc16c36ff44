// The schedule that the installer-index watch and the manifest feed share: fetch at once, then again after
// a delay that depends on whether the fetch succeeded, at once after a refresh, and stop on request; the
// first and every twentieth failure in a row are logged. A fetch ends at the stop or after its limit, so
// whoever stops the loop never waits on a slow server.
#pragma once

#include "kesp/http/request.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace ostrel::detail
{

class FetchSchedule
{
public:
    FetchSchedule(std::chrono::milliseconds successDelay, std::chrono::milliseconds failureDelay,
                  std::chrono::milliseconds fetchLimit);

    // Wakes the loop for a fetch at once, or right after the one under way. `force` also stays set until
    // takeForce() reads it. Any thread.
    void refreshNow(bool force = false);
    // Ends the fetch under way and the loop at its next wait. Any thread.
    void stop();
    // Reads and clears the force flag. Loop thread.
    bool takeForce();

    // Calls `fetch` until stopped. Whatever it throws is a failure, logged as `failurePrefix` followed by
    // its text for the 1st, 21st, 41st... failure in a row. Loop thread.
    void run(const std::function<void()>& fetch, const std::string& failurePrefix);

    // The body of a GET of `url`. Throws std::runtime_error with the transport's text ("cancelled" after
    // stop(), a time-out text once the fetch limit has passed), or "HTTP " and the status for one outside
    // 200 to 299. Loop thread.
    std::string fetchText(const std::string& url);

private:
    // Waits for the delay, a refresh or the stop; true when stopping.
    bool wait(std::chrono::milliseconds delay);

    std::mutex mutex;
    std::condition_variable wakeUp;
    bool stopping = false;
    bool refresh = false;
    bool force = false;
    const std::chrono::milliseconds successDelay;
    const std::chrono::milliseconds failureDelay;
    const std::chrono::milliseconds fetchLimit;
    // Only its cancel flag is ours: stop() raises it, and it stays raised.
    kesp::HTTP::DownloadProgress transfer;
};

} // namespace ostrel::detail
