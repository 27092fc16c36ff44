#include "ostrel/apphub/fetch_schedule.h"

#include "kesp/core/log.h"
#include "kesp/http/client.h"

#include <stdexcept>
#include <utility>

namespace ostrel::detail
{

FetchSchedule::FetchSchedule(std::chrono::milliseconds successDelay, std::chrono::milliseconds failureDelay,
                             std::chrono::milliseconds fetchLimit)
    : successDelay(successDelay), failureDelay(failureDelay), fetchLimit(fetchLimit)
{
}

void FetchSchedule::refreshNow(bool forced)
{
    {
        const std::lock_guard lock(mutex);
        refresh = true;
        force = force || forced;
    }
    wakeUp.notify_all();
}

void FetchSchedule::stop()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    transfer.cancel.store(true);
    wakeUp.notify_all();
}

bool FetchSchedule::takeForce()
{
    const std::lock_guard lock(mutex);
    return std::exchange(force, false);
}

bool FetchSchedule::wait(std::chrono::milliseconds delay)
{
    std::unique_lock lock(mutex);
    wakeUp.wait_for(lock, delay, [this] { return stopping || refresh; });
    refresh = false;
    return stopping;
}

void FetchSchedule::run(const std::function<void()>& fetch, const std::string& failurePrefix)
{
    int failures = 0;
    for (;;)
    {
        std::string failure;
        try
        {
            fetch();
        }
        catch (const std::exception& error)
        {
            failure = error.what();
        }
        catch (...)
        {
            // A thread entry lets nothing escape; a foreign exception counts as one more failed fetch.
            failure = "unknown error";
        }
        // A fetch cut short by the stop is no failure worth a line.
        if (transfer.cancel.load())
            return;
        if (failure.empty())
        {
            failures = 0;
            if (wait(successDelay))
                return;
            continue;
        }
        if (failures % 20 == 0)
            kesp::log(failurePrefix, kesp::textForLog(failure));
        ++failures;
        if (wait(failureDelay))
            return;
    }
}

std::string FetchSchedule::fetchText(const std::string& url)
{
    kesp::HTTP::Request request(url);
    // A server that drips its answer keeps every idle limit from firing; only a total one ends it.
    request.totalTimeoutMs = fetchLimit.count();
    request.progress = &transfer;
    auto response = kesp::HTTP::request(request);
    if (!response.error.empty())
        throw std::runtime_error(response.error);
    if (response.status < 200 || response.status > 299)
        throw std::runtime_error("HTTP " + std::to_string(response.status));
    return std::move(response.body);
}

} // namespace ostrel::detail
