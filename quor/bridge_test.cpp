/*
 * Checks the bridge from binding to completion with a small API in which HubApi contains AuthApi
 * under the name "auth". Commands are dispatched by name and their completions recorded in an
 * Outcome, which shows how often the callback ran and with what. AuthApi::signIn parks its
 * Completer, so a test can choose when, and on which thread, the command ends. Further tests cover
 * CommandTable alone, event forwarding, and the descriptors and names that an ApiReflector
 * produces.
 */
#include "quor/bridge.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Quor;
using Json::Value;

namespace apins
{

// The member defaults matter to the tests: they remain when a field is absent or has the wrong
// type, which is where "hi default;" comes from.
struct Request
{
    std::string name = "default";
    std::int32_t times = 1;
};
// The descriptor test expects this field order, with times at index 1.
QUOR_RECORD(Request, name, times)

struct Reply
{
    std::string text;
};
QUOR_RECORD(Reply, text)

struct State
{
    bool busy = false;
    std::int32_t step = 0;
};
QUOR_RECORD(State, busy, step)

struct AuthApi
{
    Event<State> stateChanged;
    // Written by signOut and signIn, so its size and last entry show which of them ran.
    std::vector<std::string> calls;
    // Holds a share of the completion state after signIn has returned. Resetting it can release
    // the last share, which reports the command as dropped.
    std::optional<Completer<Reply>> parked;

    State getState() { return {true, 3}; }
    Reply greet(const Request& request)
    {
        std::string text;
        for (int i = 0; i < request.times; ++i)
            text += "hi " + request.name + ";";
        return {text};
    }
    void signOut() { calls.push_back("signOut"); }
    // Synchronous, so the exception is turned into an error text by CommandTable::dispatchAsync.
    void fail() { throw std::runtime_error("refused"); }
    void signIn(const Request& request, Completer<Reply> done)
    {
        calls.push_back("signIn " + request.name);
        parked = done;
    }
    // Asynchronous, so makeAsyncPmfHandler catches this and rejects. It still holds its own share
    // of the state, so destroying the unnamed Completer does not report a drop first.
    void explode(Completer<Reply>) { throw std::invalid_argument("bad input"); }
    // Static, so callOn invokes it without using the bound object.
    static Reply version() { return {"1.0"}; }
};

// Found by argument-dependent lookup from Bridge::bind and ApiReflector::api, which is why it sits
// in the namespace of AuthApi. The object goes unused because the member pointers are enough. The
// descriptor test indexes commands by this order.
inline void reflectApi(ApiReflector& r, AuthApi&)
{
    r.command<&AuthApi::getState>();
    r.command<&AuthApi::greet>(Doc{"says hello"});
    r.command<&AuthApi::signOut>();
    r.command<&AuthApi::fail>();
    r.command<&AuthApi::signIn>();
    r.command<&AuthApi::explode>();
    r.command<&AuthApi::version>();
    r.event<&AuthApi::stateChanged>();
}

struct HubApi
{
    AuthApi auth;
    Event<Reply> notice;
    Reply whoIsThere() { return {"hub"}; }
};

inline void reflectApi(ApiReflector& r, HubApi& hub)
{
    r.command<&HubApi::whoIsThere>();
    r.event<&HubApi::notice>();
    // Opens the "auth" scope and calls the overload above for hub.auth. Coming after notice, it
    // puts auth.stateChanged second among the events.
    r.api(hub.auth, "auth");
}

} // namespace apins

using apins::AuthApi;
using apins::HubApi;
using apins::Reply;

namespace
{

struct Outcome
{
    // Stays 0 while a command is pending and would pass 1 if a completion were reported twice.
    int calls = 0;
    Value result;
    std::optional<std::string> error;
};

// The callback refers to the outcome, which must therefore outlive any late completion.
Detail::DoneCallback recordInto(Outcome& outcome)
{
    return [&outcome](const Value& result, const std::string* error)
    {
        ++outcome.calls;
        outcome.result = result;
        // The text is copied because the pointer is only good during the callback; CommandTable,
        // for one, passes the address of a local string.
        outcome.error = error ? std::optional<std::string>(*error) : std::nullopt;
    };
}

// Only for commands that complete before dispatchAsync returns: the callback refers to this
// function's local, so a parked command would write to it too late.
Outcome run(Bridge& bridge, std::string_view name, const Value& payload = Value())
{
    Outcome outcome;
    bridge.dispatchAsync(name, payload, recordInto(outcome));
    return outcome;
}

} // namespace

TEST(Bridge, SynchronousCommandsDecodeTheirPayloadAndEncodeTheirResult)
{
    // Declared before the bridge so that it is destroyed after it; the bridge's handlers and
    // subscriptions point into the hub.
    HubApi hub;
    Bridge bridge;
    bridge.bind(hub);

    struct Case
    {
        std::string command;
        Value payload;
        std::string result;
    };
    // getState takes no argument, so its payload is never decoded. A null payload is read as an
    // empty object, and a void method yields JSON null.
    const Case cases[] = {
        {"whoIsThere", Value(), R"({"text":"hub"})"},
        {"auth.getState", Value("ignored"), R"({"busy":true,"step":3})"},
        {"auth.greet", Json::parse(R"({"name":"ann","times":2})"), R"({"text":"hi ann;hi ann;"})"},
        {"auth.greet", Value(), R"({"text":"hi default;"})"},                         // a missing payload
        {"auth.greet", Json::parse(R"({"times":"x"})"), R"({"text":"hi default;"})"}, // lenient
        {"auth.greet", Value(42), R"({"text":"hi default;"})"},
        {"auth.signOut", Value(), "null"},
        {"auth.version", Value(), R"({"text":"1.0"})"},
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = run(bridge, c.command, c.payload);
        EXPECT_EQ(outcome.calls, 1) << c.command;
        // The error is dereferenced only when the check fails, and then there is one.
        EXPECT_FALSE(outcome.error) << c.command << ": " << *outcome.error;
        EXPECT_EQ(Json::stringify(outcome.result), c.result) << c.command;
        // Runs the command a second time, now through the direct path, which returns the result
        // instead of calling back.
        EXPECT_EQ(Json::stringify(bridge.commands.dispatch(c.command, c.payload)), c.result) << c.command;
    }
    EXPECT_EQ(hub.auth.calls.size(), 2u); // signOut, once per way of dispatching
}

TEST(Bridge, FailuresReachTheCompletionAsTexts)
{
    HubApi hub;
    Bridge bridge;
    bridge.bind(hub);

    struct Case
    {
        std::string command;
        std::string error;
    };
    // The last two cases fail on different paths: CommandTable catches what fail throws, the
    // asynchronous handler what explode throws.
    const Case cases[] = {
        {"nope", "unknown command: nope"},
        {"getState", "unknown command: getState"}, // only under its scope
        {"auth.fail", "refused"},
        {"auth.explode", "bad input"}, // thrown before completing: rejected with its text
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = run(bridge, c.command);
        EXPECT_EQ(outcome.calls, 1) << c.command;
        EXPECT_TRUE(outcome.result.isNull()) << c.command;
        EXPECT_EQ(outcome.error, c.error) << c.command;
    }

    EXPECT_THROW(bridge.commands.dispatch("nope", Value()), UnknownCommandError);
    try
    {
        // Throws before any handler is called, so nothing gets parked. UnknownCommandError derives
        // from std::runtime_error, so its catch clause has to come first to tell the two apart.
        bridge.commands.dispatch("auth.signIn", Value());
        FAIL();
    }
    catch (const UnknownCommandError&)
    {
        FAIL() << "an asynchronous command is known";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "command is async, use dispatchAsync: auth.signIn");
    }
}

TEST(Bridge, AsynchronousCommandsCompleteOnceFromAnyThread)
{
    HubApi hub;
    Bridge bridge;
    bridge.bind(hub);

    Outcome outcome;
    bridge.dispatchAsync("auth.signIn", Json::parse(R"({"name":"bo"})"), recordInto(outcome));
    EXPECT_EQ(outcome.calls, 0); // parked until resolved
    ASSERT_TRUE(hub.auth.parked);
    EXPECT_EQ(hub.auth.calls.back(), "signIn bo");

    // Copied before the parked one is reset, so the state keeps an owner and no drop is reported.
    Completer<Reply> completer = *hub.auth.parked;
    hub.auth.parked.reset();
    std::thread worker(
        [completer]
        {
            // The first completion wins, and the two after it find the state completed and are
            // ignored.
            completer.resolve({"welcome"});
            completer.resolve({"again"});
            completer.reject("too late");
        });
    // The outcome has no lock; joining makes the worker's writes visible to the checks below.
    worker.join();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(Json::stringify(outcome.result), R"({"text":"welcome"})");
}

TEST(Bridge, ACompleterDroppedWithoutCompletingReportsIt)
{
    HubApi hub;
    Bridge bridge;
    bridge.bind(hub);

    Outcome outcome;
    bridge.dispatchAsync("auth.signIn", Value(), recordInto(outcome));
    // The worker takes over the only Completer, so its reset completes the command from that
    // thread. The lambda is mutable because reset changes the captured optional.
    std::thread worker([parked = std::move(hub.auth.parked)]() mutable { parked.reset(); });
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    hub.auth.parked.reset();
    worker.join();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.result.isNull());
    EXPECT_EQ(outcome.error, "command handler dropped without completing");

    Outcome rejected;
    bridge.dispatchAsync("auth.signIn", Value(), recordInto(rejected));
    hub.auth.parked->reject("no network");
    // Releases the last share after a rejection: the destructor finds the state completed, and the
    // count stays at 1.
    hub.auth.parked.reset();
    EXPECT_EQ(rejected.calls, 1);
    EXPECT_EQ(rejected.error, "no network");
}

TEST(CommandTable, RegistrationReplacesAndBothTablesAreKeptApart)
{
    Detail::CommandTable table;
    table.addCommand("ping", [](const Value&) { return Value("first"); });
    table.addCommand("ping", [](const Value&) { return Value("second"); });
    EXPECT_EQ(table.dispatch("ping", Value()), Value("second"));

    // Same name, other table: dispatch goes on finding "second", while dispatchAsync now prefers
    // this handler.
    table.addAsyncCommand("ping",
                          [](const Value&, Detail::DoneCallback done) { done(Value("async"), nullptr); });
    EXPECT_EQ(table.dispatch("ping", Value()), Value("second"));
    Value result;
    table.dispatchAsync("ping", Value(), [&](const Value& r, const std::string*) { result = r; });
    EXPECT_EQ(result, Value("async"));
}

TEST(Bridge, EventsReachListenersWithTheirQualifiedNameAndPayload)
{
    // Lives outside the inner block so that it can still raise an event after the bridge is
    // destroyed.
    HubApi hub;
    std::vector<std::string> seen;
    {
        Bridge bridge;
        bridge.bind(hub);
        // One for notice and one for auth.stateChanged.
        EXPECT_EQ(bridge.subscriptions.size(), 2u);

        hub.auth.stateChanged.raise({true, 1}); // no listener yet: dropped, nothing queued
        auto listener = bridge.subscribe(
            [&]
            {
                // Turned into text at once, since the name and payload are only set during the
                // broadcast.
                seen.push_back(std::string(bridge.currentEventName) + " " +
                               Json::stringify(*bridge.currentEventPayload));
            });
        hub.auth.stateChanged.raise({false, 2});
        hub.notice.raise({"hello"});
        EXPECT_EQ(hub.auth.stateChanged.current().step, 2);
        EXPECT_EQ(bridge.currentEventPayload, nullptr);
    }
    // The bridge is gone; raising on the living API object reaches nothing.
    hub.auth.stateChanged.raise({true, 3});
    // Steps 1 and 3 are absent: one was raised before the listener subscribed, the other after the
    // bridge had gone.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(auth.stateChanged {"busy":false,"step":2})",
                                              R"(notice {"text":"hello"})"}));
}

namespace
{

// Records what binding declares, as a generator of client code would.
struct DescribingReflector : ApiReflector
{
    using ApiReflector::ApiReflector;
    std::vector<Detail::CommandDescriptor> commands;
    std::vector<Detail::EventDescriptor> events;
    // Only stores the descriptor; no factory is called, so no handler is made for the object.
    void commandImpl(const Detail::CommandDescriptor& d) override { commands.push_back(d); }
    void eventImpl(const Detail::EventDescriptor& d) override { events.push_back(d); }
};

} // namespace

TEST(ApiReflector, DescriptorsCarryNamesDocsAndTypes)
{
    HubApi hub;
    DescribingReflector reflector(&hub, "");
    reflectApi(reflector, hub);

    std::vector<std::string> names;
    for (const auto& c : reflector.commands)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"whoIsThere", "auth.getState", "auth.greet", "auth.signOut",
                                               "auth.fail", "auth.signIn", "auth.explode", "auth.version"}));

    // Index 2 follows whoIsThere and auth.getState: the hub's own command comes first, then those
    // of auth in declaration order.
    const auto& greet = reflector.commands[2];
    EXPECT_EQ(greet.doc.text, "says hello");
    EXPECT_EQ(greet.argumentType.name, "Request");
    EXPECT_EQ(greet.resultType.rawName, "apins::Reply");
    // One of the two factories is set, and BindReflector chooses the table by testing
    // asyncFactory.
    EXPECT_TRUE(greet.syncFactory);
    EXPECT_FALSE(greet.asyncFactory);

    const auto& signOut = reflector.commands[3];
    // A method without argument or result gives empty type infos, which test as false.
    EXPECT_FALSE(signOut.argumentType);
    EXPECT_FALSE(signOut.resultType);

    const auto& signIn = reflector.commands[5];
    EXPECT_TRUE(signIn.asyncFactory);
    EXPECT_FALSE(signIn.syncFactory);
    EXPECT_EQ(signIn.argumentType.name, "Request");
    // signIn itself returns void; the result type is taken from its Completer<Reply>, which is not
    // counted as an argument.
    EXPECT_EQ(signIn.resultType.name, "Reply");
    TypeTree::TypeNode tree;
    signIn.argumentType.build(tree);
    ASSERT_EQ(tree.fields.size(), 2u);
    EXPECT_EQ(tree.fields[1].name, "times");

    ASSERT_EQ(reflector.events.size(), 2u);
    EXPECT_EQ(reflector.events[0].name, "notice");
    EXPECT_EQ(reflector.events[1].name, "auth.stateChanged");
    EXPECT_EQ(reflector.events[1].payloadType.name, "State");
    // The sample is a default-constructed State, so it does not depend on what was raised.
    EXPECT_EQ(Json::stringify(reflector.events[1].samplePayload()), R"({"busy":false,"step":0})");
}

TEST(ApiReflector, QualifiedNamesSkipEmptyScopes)
{
    DescribingReflector reflector(nullptr, "");
    EXPECT_EQ(reflector.qualifiedName("whoIsThere"), "whoIsThere");
    reflector.pushScope(nullptr, "appHub");
    // An unnamed scope adds neither text nor a dot, so the name below has no "..".
    reflector.pushScope(nullptr, "");
    reflector.pushScope(nullptr, "inner");
    EXPECT_EQ(reflector.qualifiedName("getState"), "appHub.inner.getState");
    // Four pops for three pushes: the last one removes the root scope as well, leaving the stack
    // empty for the checks below.
    reflector.popScope();
    reflector.popScope();
    reflector.popScope();
    reflector.popScope();
    EXPECT_EQ(reflector.currentObject(), nullptr);
    EXPECT_EQ(reflector.qualifiedName("x"), "x");
}
