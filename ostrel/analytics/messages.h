// The two messages the analytics queue carries and the sink that delivers them. The facade builds the
// messages on the message thread; the dispatcher hands them to every backend on its worker thread.
#pragma once

#include "quor/json.h"

#include <string>
#include <variant>

namespace ostrel::analytics
{

struct TrackMessage
{
    std::string event;
    // Always an object by the time it is queued.
    Quor::Json::Value properties;
    Quor::Json::Value context;
    // Empty while nobody is identified.
    std::string userId;
    std::string anonymousId;
    // When the producer sent the event, in nowTimestamp's form.
    std::string timestamp;
};

struct IdentifyMessage
{
    Quor::Json::Value traits;
    Quor::Json::Value context;
    std::string userId;
    std::string anonymousId;
    std::string timestamp;
};

using Message = std::variant<TrackMessage, IdentifyMessage>;

// A delivery sink. Sends run on a worker thread, possibly two at once (a shutdown flush may overlap a
// batch); a send reports trouble only by throwing or by logging on its own.
class Backend
{
public:
    virtual ~Backend() = default;
    virtual void send(const TrackMessage& message) = 0;
    virtual void send(const IdentifyMessage& message) = 0;
};

} // namespace ostrel::analytics
