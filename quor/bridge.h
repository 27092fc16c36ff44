// The command bridge: the table through which every transport (RPC on a local channel, the web view)
// reaches the system's API objects, and out of which their events come. API classes declare their
// commands (methods) and events (Quor::Event members) to a Quor::ApiReflector and never see JSON:
//
//     struct AuthApi
//     {
//         Quor::Event<AuthState> stateChanged;
//         AuthState getState();
//         void signIn(const SignInRequest& request, Quor::Completer<SignInResult> done);
//     };
//     inline void reflectApi(Quor::ApiReflector& r, AuthApi&)
//     {
//         r.command<&AuthApi::getState>();
//         r.command<&AuthApi::signIn>(Quor::Doc{"opens the browser sign-in"});
//         r.event<&AuthApi::stateChanged>();
//     }
//
//     bridge.bind(authApi); // "getState", "signIn" and the event "stateChanged"
//
// An aggregate API declares its parts with `r.api(hub.auth, "auth")`, giving "auth.getState".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "quor/json.h"
#include "quor/json_reflector.h"
#include "quor/type_tree.h"
#include "zu/broadcaster.h"
#include "zu/owning_pointer.h"

namespace Quor
{

// "unknown command: <name>"
class UnknownCommandError : public std::runtime_error
{
public:
    explicit UnknownCommandError(std::string_view name);
};

template <class T> class Completer;

// An event member of an API class: holds the last raised value and the listeners.
template <class T> class Event
{
public:
    // Stores the value, then calls every listener synchronously on this thread; they read current().
    void raise(T value)
    {
        last = std::move(value);
        listeners.broadcast();
    }

    const T& current() const { return last; }
    Zu::Broadcaster& broadcaster() { return listeners; }

private:
    T last{};
    Zu::Broadcaster listeners;
};

namespace Detail
{

// The completion of a command: (result, null) on success, (null, error text) on failure.
using DoneCallback = std::function<void(const Json::Value& result, const std::string* error)>;
using SyncHandler = std::function<Json::Value(const Json::Value& payload)>;
using AsyncHandler = std::function<void(const Json::Value& payload, DoneCallback done)>;

struct NameHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// The command handlers by name. Tables are filled before their transport serves them and are not locked:
// adding a command while a transport dispatches is not allowed.
class CommandTable
{
public:
    CommandTable();

    // Registers, or replaces, the synchronous handler of `name`. Only before serving (see above).
    void addCommand(std::string name, SyncHandler handler);
    // Registers, or replaces, the asynchronous handler of `name`. Only before serving (see above).
    void addAsyncCommand(std::string name, AsyncHandler handler);

    // Runs a synchronous command. Throws UnknownCommandError, a std::runtime_error for a command that is
    // only asynchronous, and whatever the handler throws.
    Json::Value dispatch(std::string_view name, const Json::Value& payload) const;

    // Runs a command and reports through `done`, possibly later and on another thread for asynchronous
    // commands. Failures of synchronous commands (unknown names included) reach `done` as error texts; what
    // an asynchronous handler throws outside its completer propagates.
    void dispatchAsync(std::string_view name, const Json::Value& payload, const DoneCallback& done) const;

private:
    std::unordered_map<std::string, SyncHandler, NameHash, std::equal_to<>> syncHandlers;
    std::unordered_map<std::string, AsyncHandler, NameHash, std::equal_to<>> asyncHandlers;
};

// Shared by the copies of one Completer; completed at most once.
struct CompleterState
{
    explicit CompleterState(DoneCallback done) : done(std::move(done)) {}
    // Reports "command handler dropped without completing" unless completed.
    ~CompleterState();
    CompleterState(const CompleterState&) = delete;
    CompleterState& operator=(const CompleterState&) = delete;

    // Calls the callback unless a completion came first; returns whether this one counted.
    bool complete(const Json::Value& result, const std::string* error);

    DoneCallback done;
    std::atomic<bool> completed{false};
};

struct CommandDescriptor
{
    std::string name; // qualified
    Doc doc;
    TypeInfo argumentType;                                  // empty when the method takes none
    TypeInfo resultType;                                    // empty when it returns nothing
    std::function<SyncHandler(void* object)> syncFactory;   // empty for asynchronous commands
    std::function<AsyncHandler(void* object)> asyncFactory; // empty for synchronous commands
};

struct EventDescriptor
{
    std::string name; // qualified
    TypeInfo payloadType;
    // Listens to the object's event; each raise calls `callback` with the value as JSON.
    std::function<Zu::OwningPointer<Zu::Listener>(void* object,
                                                  std::function<void(const Json::Value&)> callback)>
        subscribe;
    std::function<Json::Value()> samplePayload; // the JSON of a default-constructed payload
};

template <class T> struct IsCompleter : std::false_type
{
    using Value = void;
};
template <class T> struct IsCompleter<Completer<T>> : std::true_type
{
    using Value = T;
};

// JSON in and out of command arguments and results: records through the reflector, a Json::Value as is.
template <class T> Json::Value encode(const T& value)
{
    if constexpr (std::is_same_v<T, Json::Value>)
        return value;
    else
        return toJson(value);
}

template <class T> void decode(const Json::Value& payload, T& value)
{
    if constexpr (std::is_same_v<T, Json::Value>)
        value = Json::nullToEmptyObject(payload);
    else if (payload.isNull())
        fromJson(Json::Value(Json::Object{}), value); // a command may be sent without a payload
    else
        fromJson(payload, value);
}

template <class T> TypeInfo typeInfoFor()
{
    if constexpr (std::is_void_v<T> || std::is_same_v<T, Json::Value>)
        return {};
    else
        return makeTypeInfo<T>();
}

// A command method takes at most one argument (its payload), then a Completer when it is asynchronous.
template <class... A> struct CommandArguments
{
    static_assert(sizeof...(A) == 0, "a command takes at most one argument besides its Completer");
    static constexpr bool isAsync = false;
    using Argument = void;
    using CompleterValue = void;
};
template <class A> struct CommandArguments<A>
{
    static constexpr bool isAsync = IsCompleter<std::decay_t<A>>::value;
    using Argument = std::conditional_t<isAsync, void, std::decay_t<A>>;
    using CompleterValue = typename IsCompleter<std::decay_t<A>>::Value;
};
template <class A, class B> struct CommandArguments<A, B>
{
    static_assert(IsCompleter<std::decay_t<B>>::value,
                  "a command takes at most one argument besides its Completer");
    static constexpr bool isAsync = true;
    using Argument = std::decay_t<A>;
    using CompleterValue = typename IsCompleter<std::decay_t<B>>::Value;
};

template <class F> struct MethodTraits;

template <class R, class C, class... A> struct MethodTraits<R (C::*)(A...)> : CommandArguments<A...>
{
    using Class = C;
    using Returned = R;
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const> : MethodTraits<R (C::*)(A...)>
{
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) noexcept> : MethodTraits<R (C::*)(A...)>
{
};
template <class R, class C, class... A>
struct MethodTraits<R (C::*)(A...) const noexcept> : MethodTraits<R (C::*)(A...)>
{
};
template <class R, class... A> struct MethodTraits<R (*)(A...)> : CommandArguments<A...>
{
    using Class = void; // a free or static function, called without an object
    using Returned = R;
};
template <class R, class... A> struct MethodTraits<R (*)(A...) noexcept> : MethodTraits<R (*)(A...)>
{
};

} // namespace Detail

// What a command method looks like: its class (void for a static function), its argument (void for none),
// whether it is asynchronous, and its result (what it returns, or what its Completer resolves with).
template <class F> struct MethodInfo
{
    using Traits = Detail::MethodTraits<F>;
    using Class = typename Traits::Class;
    using Argument = typename Traits::Argument;
    static constexpr bool isAsync = Traits::isAsync;
    using Result =
        std::conditional_t<isAsync, typename Traits::CompleterValue, std::decay_t<typename Traits::Returned>>;
};

// The handle an asynchronous command method completes, from any thread; only the first completion counts.
// When the last copy goes without a completion, the caller gets "command handler dropped without
// completing".
template <class T> class Completer
{
public:
    explicit Completer(std::shared_ptr<Detail::CompleterState> state) : state(std::move(state)) {}

    void resolve(const T& value) const { state->complete(Detail::encode(value), nullptr); }
    void reject(const std::string& text) const { state->complete(Json::Value(), &text); }

private:
    std::shared_ptr<Detail::CompleterState> state;
};

template <> class Completer<void>
{
public:
    explicit Completer(std::shared_ptr<Detail::CompleterState> state) : state(std::move(state)) {}

    void resolve() const { state->complete(Json::Value(), nullptr); }
    void reject(const std::string& text) const { state->complete(Json::Value(), &text); }

private:
    std::shared_ptr<Detail::CompleterState> state;
};

namespace Detail
{

template <class F> decltype(auto) callOn(F f, void* object, auto&&... arguments)
{
    using Class = typename MethodInfo<F>::Class;
    if constexpr (std::is_void_v<Class>)
        return f(std::forward<decltype(arguments)>(arguments)...);
    else
        return (static_cast<Class*>(object)->*f)(std::forward<decltype(arguments)>(arguments)...);
}

// The synchronous handler of a method on `object`: the payload is read leniently into a default argument,
// the method runs (what it throws propagates), and its result is written as JSON (null when void).
template <class F> SyncHandler makePmfHandler(F f, void* object)
{
    using Info = MethodInfo<F>;
    using Argument = typename Info::Argument;
    using Result = typename Info::Result;
    return [f, object](const Json::Value& payload) -> Json::Value
    {
        if constexpr (std::is_void_v<Argument>)
        {
            (void)payload;
            if constexpr (std::is_void_v<Result>)
            {
                callOn(f, object);
                return Json::Value();
            }
            else
                return encode<Result>(callOn(f, object));
        }
        else
        {
            std::decay_t<Argument> argument{};
            decode(payload, argument);
            if constexpr (std::is_void_v<Result>)
            {
                callOn(f, object, argument);
                return Json::Value();
            }
            else
                return encode<Result>(callOn(f, object, argument));
        }
    };
}

// The asynchronous handler: as above, and the method gets a Completer on a fresh state; a std::exception
// it throws before returning rejects the command with its text.
template <class F> AsyncHandler makeAsyncPmfHandler(F f, void* object)
{
    using Info = MethodInfo<F>;
    using Argument = typename Info::Argument;
    using Result = typename Info::Result;
    return [f, object](const Json::Value& payload, DoneCallback done)
    {
        auto state = std::make_shared<CompleterState>(std::move(done));
        try
        {
            if constexpr (std::is_void_v<Argument>)
                callOn(f, object, Completer<Result>(state));
            else
            {
                std::decay_t<Argument> argument{};
                decode(payload, argument);
                callOn(f, object, argument, Completer<Result>(state));
            }
        }
        catch (const std::exception& e)
        {
            Completer<Result>(state).reject(e.what());
        }
    };
}

// The command descriptor parts that depend on the method: types and handler factories.
template <class F> CommandDescriptor makeJsonAdapter(F f, std::string name, Doc doc)
{
    using Info = MethodInfo<F>;
    CommandDescriptor descriptor;
    descriptor.name = std::move(name);
    descriptor.doc = doc;
    descriptor.argumentType = typeInfoFor<std::decay_t<typename Info::Argument>>();
    descriptor.resultType = typeInfoFor<typename Info::Result>();
    if constexpr (Info::isAsync)
        descriptor.asyncFactory = [f](void* object) { return makeAsyncPmfHandler(f, object); };
    else
        descriptor.syncFactory = [f](void* object) { return makePmfHandler(f, object); };
    return descriptor;
}

} // namespace Detail

using Detail::makePmfHandler;

// Visits an API object's declarations: one call per command and per event, in declaration order.
class ApiReflector
{
public:
    struct Scope
    {
        void* object = nullptr;
        std::string name; // empty for the root object
    };

    ApiReflector() = default;
    ApiReflector(void* root, std::string rootName);
    virtual ~ApiReflector();
    ApiReflector(const ApiReflector&) = delete;
    ApiReflector& operator=(const ApiReflector&) = delete;

    virtual void commandImpl(const Detail::CommandDescriptor& descriptor) = 0;
    virtual void eventImpl(const Detail::EventDescriptor& descriptor) = 0;

    // A command from a method (or static function) and its member name.
    template <class F> void command(F method, std::string_view name, Doc doc = {})
    {
        commandImpl(Detail::makeJsonAdapter(method, qualifiedName(name), doc));
    }

    // A command named after the method itself.
    template <auto Method> void command(Doc doc = {})
    {
        command(Method, Detail::memberNameOf<Method>(), doc);
    }

    template <auto Method> void command(std::string_view name, Doc doc = {}) { command(Method, name, doc); }

    template <class C, class T>
    Detail::EventDescriptor makeEventDescriptor(Event<T> C::*member, std::string_view name)
    {
        Detail::EventDescriptor descriptor;
        descriptor.name = qualifiedName(name);
        descriptor.payloadType = Detail::typeInfoFor<T>();
        descriptor.subscribe = [member](void* object, std::function<void(const Json::Value&)> callback)
        {
            Event<T>& event = static_cast<C*>(object)->*member;
            return event.broadcaster().subscribe([&event, callback = std::move(callback)]
                                                 { callback(Detail::encode(event.current())); });
        };
        descriptor.samplePayload = [] { return Detail::encode(T{}); };
        return descriptor;
    }

    // An event named after the member itself.
    template <auto Member> void event()
    {
        eventImpl(makeEventDescriptor(Member, Detail::memberNameOf<Member>()));
    }

    // Declares a contained API object's commands and events under `name`.
    template <class Api> void api(Api& object, std::string_view name)
    {
        pushScope(&object, std::string(name));
        try
        {
            reflectApi(*this, object);
        }
        catch (...)
        {
            popScope();
            throw;
        }
        popScope();
    }

    void pushScope(void* object, std::string name);
    void popScope();

    // The names of the open scopes that have one, each followed by ".", then `name`.
    std::string qualifiedName(std::string_view name) const;

    // The object of the innermost scope; null when none is open.
    void* currentObject() const;

protected:
    std::vector<Scope> scopes;
};

namespace Detail
{
class BindReflector;
} // namespace Detail

// The table of commands and events that transports serve; its listeners are the transports, which read
// currentEventName and currentEventPayload while an event is broadcast. Built and bound before the
// transport starts serving (see CommandTable).
class Bridge : public Zu::Broadcaster
{
public:
    Bridge();
    ~Bridge() override;

    // Every transport runs commands through this entry (see CommandTable::dispatchAsync).
    void dispatchAsync(std::string_view name, const Json::Value& payload, const Detail::DoneCallback& done);

    // Adds the commands of `api` and subscribes to its events; `api` must outlive the bridge or be bound
    // to no transport that still serves. Only before serving.
    template <class Api> void bind(Api& api);

    Detail::CommandTable commands;
    // Valid only during a broadcast of an event.
    std::string_view currentEventName;
    const Json::Value* currentEventPayload = nullptr;
    // One per bound event; destroyed first, so no event reaches a bridge being destroyed.
    std::vector<Zu::OwningPointer<Zu::Listener>> subscriptions;

private:
    friend class Detail::BindReflector;
    void forwardEvent(std::string_view name, const Json::Value& payload);
};

namespace Detail
{

// Binds an API object into a bridge: commands go into its table, events are forwarded to its listeners.
class BindReflector : public ApiReflector
{
public:
    BindReflector(Bridge& bridge, void* root);

    void commandImpl(const CommandDescriptor& descriptor) override;
    void eventImpl(const EventDescriptor& descriptor) override;

private:
    Bridge* bridge;
};

} // namespace Detail

template <class Api> void Bridge::bind(Api& api)
{
    Detail::BindReflector binder(*this, &api);
    reflectApi(binder, api);
}

} // namespace Quor
