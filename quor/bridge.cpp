/*
 * Keeps commands by name and runs them for transports, and passes events raised on API objects out
 * to the bridge's listeners. Binding walks an API's declarations with a BindReflector, whose scope
 * stack gives each one its dotted name and the object it is called on. Calls then go through
 * CommandTable, which tries asynchronous handlers before synchronous ones, while CompleterState
 * keeps a completion from being reported twice. Events run the other way, from a subscription
 * through forwardEvent to the broadcast. Binding has to be finished before dispatching starts,
 * since the tables are not locked.
 */
#include "quor/bridge.h"

#include "kesp/resources/resources.h"

// Generated from BridgeRuntime.ts; registers the group before main.
namespace QuorResources
{
const Zu::Vector<res_embed::Entry>& getResourceEntries();
} // namespace QuorResources

namespace Quor
{

namespace
{
// Referring to the generated group keeps it (and its registration) in every executable with the bridge.
[[gnu::used]] const auto keepBridgeRuntime = &QuorResources::getResourceEntries;
} // namespace

UnknownCommandError::UnknownCommandError(std::string_view name)
    : std::runtime_error("unknown command: " + std::string(name))
{
}

namespace Detail
{

// --- CommandTable -----------------------------------------------------------------------------------------

CommandTable::CommandTable()
{
    syncHandlers.max_load_factor(1.0f);
    asyncHandlers.max_load_factor(1.0f);
}

void CommandTable::addCommand(std::string name, SyncHandler handler)
{
    // The other table is not touched, so one name can have a synchronous and an asynchronous
    // handler at once.
    syncHandlers.insert_or_assign(std::move(name), std::move(handler));
}

void CommandTable::addAsyncCommand(std::string name, AsyncHandler handler)
{
    asyncHandlers.insert_or_assign(std::move(name), std::move(handler));
}

Json::Value CommandTable::dispatch(std::string_view name, const Json::Value& payload) const
{
    if (auto it = syncHandlers.find(name); it != syncHandlers.end())
        return it->second(payload);
    // This second lookup only picks the error: a known asynchronous name is told apart from an
    // unknown one.
    if (asyncHandlers.find(name) != asyncHandlers.end())
        throw std::runtime_error("command is async, use dispatchAsync: " + std::string(name));
    throw UnknownCommandError(name);
}

void CommandTable::dispatchAsync(std::string_view name, const Json::Value& payload,
                                 const DoneCallback& done) const
{
    // With a name in both tables the asynchronous handler wins here, whereas dispatch prefers the
    // synchronous one.
    if (auto it = asyncHandlers.find(name); it != asyncHandlers.end())
    {
        it->second(payload, done);
        return;
    }
    Json::Value result;
    try
    {
        result = dispatch(name, payload);
    }
    catch (const std::exception& e)
    {
        const std::string text = e.what();
        done(Json::Value(), &text);
        return;
    }
    // Called outside the try, so that an exception from the callback itself is not caught above
    // and reported through a second call.
    done(result, nullptr);
}

// --- CompleterState ---------------------------------------------------------------------------------------

CompleterState::~CompleterState()
{
    static const std::string dropped = "command handler dropped without completing";
    try
    {
        // Needs no check first: after an earlier completion this call does nothing.
        complete(Json::Value(), &dropped);
    }
    catch (...)
    {
        // A destructor cannot pass a failing callback's exception on; the transports' callbacks don't throw.
    }
}

bool CompleterState::complete(const Json::Value& result, const std::string* error)
{
    // The exchange lets exactly one of several racing threads see false. The flag is set before
    // the callback runs, so a callback that throws is not called again by the destructor.
    if (completed.exchange(true))
        return false;
    done(result, error);
    return true;
}

// --- BindReflector ----------------------------------------------------------------------------------------

BindReflector::BindReflector(Bridge& bridge, void* root) : ApiReflector(root, std::string()), bridge(&bridge)
{
}

void BindReflector::commandImpl(const CommandDescriptor& descriptor)
{
    // For a nested part this is the part, not the root: "auth.getState" gets the address of
    // hub.auth. The handler keeps the raw pointer.
    void* object = currentObject();
    if (descriptor.asyncFactory)
        bridge->commands.addAsyncCommand(descriptor.name, descriptor.asyncFactory(object));
    else
        bridge->commands.addCommand(descriptor.name, descriptor.syncFactory(object));
}

void BindReflector::eventImpl(const EventDescriptor& descriptor)
{
    // The lambda copies the bridge pointer instead of capturing this, because the reflector is a
    // local of Bridge::bind and is gone when events are raised.
    Bridge* target = bridge;
    bridge->subscriptions.push_back(
        descriptor.subscribe(currentObject(), [target, name = descriptor.name](const Json::Value& payload)
                             { target->forwardEvent(name, payload); }));
}

} // namespace Detail

// --- ApiReflector -----------------------------------------------------------------------------------------

ApiReflector::ApiReflector(void* root, std::string rootName)
{
    scopes.push_back({root, std::move(rootName)});
}

ApiReflector::~ApiReflector() = default;

void ApiReflector::pushScope(void* object, std::string name)
{
    scopes.push_back({object, std::move(name)});
}

void ApiReflector::popScope()
{
    if (!scopes.empty())
        scopes.pop_back();
}

std::string ApiReflector::qualifiedName(std::string_view name) const
{
    // With scopes "" and "auth", "getState" becomes "auth.getState"; the unnamed root adds no dot.
    std::string qualified;
    for (const auto& scope : scopes)
    {
        if (scope.name.empty())
            continue;
        qualified += scope.name;
        qualified += '.';
    }
    qualified += name;
    return qualified;
}

void* ApiReflector::currentObject() const
{
    return scopes.empty() ? nullptr : scopes.back().object;
}

// --- Bridge -----------------------------------------------------------------------------------------------

Bridge::Bridge() = default;

Bridge::~Bridge()
{
    // Unsubscribe before the table and the listeners go, so a raise on a living API object stops here.
    subscriptions.clear();
}

void Bridge::dispatchAsync(std::string_view name, const Json::Value& payload,
                           const Detail::DoneCallback& done)
{
    commands.dispatchAsync(name, payload, done);
}

void Bridge::forwardEvent(std::string_view name, const Json::Value& payload)
{
    // Both fields only borrow from the caller, so a listener must copy whatever it needs after the
    // broadcast.
    currentEventName = name;
    currentEventPayload = &payload;
    broadcast();
    currentEventName = {};
    currentEventPayload = nullptr;
}

} // namespace Quor
