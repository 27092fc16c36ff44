// Lets a test see every event the code under test sends: name, properties and the thread it was sent on,
// whatever the consent. The app hub, sign-in, marketing and crash-report tests use it.
//
//     ostrel::analytics::Testing::EventRecorder recorder;
//     hub.openProduct(request);
//     recorder.names();   // {"application_opened"}
#pragma once

#include "ostrel/analytics/analytics.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::analytics::Testing
{

struct RecordedEvent
{
    std::string name;
    Quor::Json::Value properties;
    std::thread::id thread;
};

// One at a time per process; it stops recording when it goes.
class EventRecorder
{
public:
    EventRecorder()
    {
        detail::setEventObserver([this](std::string_view name, const Quor::Json::Value& properties) {
            std::lock_guard lock(mutex);
            recorded.push_back({std::string(name), properties, std::this_thread::get_id()});
        });
    }
    ~EventRecorder() { detail::setEventObserver({}); }
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(mutex);
        return recorded;
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& event : events())
            result.push_back(event.name);
        return result;
    }

private:
    mutable std::mutex mutex;
    std::vector<RecordedEvent> recorded;
};

} // namespace ostrel::analytics::Testing
