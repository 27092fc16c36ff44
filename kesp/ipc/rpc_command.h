// Running one bridge command and handing its outcome back as an Async on the message thread; shared by
// the RPC server and the web view's bridge. Completions may come from any thread.
#pragma once

#include "kesp/ipc/async.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace kesp::Rpc
{

// Where a command runs: posted to the message thread, or on a new detached thread. Any other value
// behaves like messageThread.
enum class CommandExecution : std::int32_t
{
    messageThread = 0,
    newThread = 1,
};

// A command's outcome: the result and a null text, or a null result and the error text.
using Completion = std::function<void(const Quor::Json::Value&, const std::string*)>;

// Message thread. Starts the command (start receives the completion) and returns an Async that settles
// on the message thread, never inside start, even when start completes at once.
kesp::Threads::Async<Quor::Json::Value> runCommand(CommandExecution execution,
                                                   std::function<void(Completion)> start);

// Message thread. Calls done with (value, null) or (null, &error) when the Async settles.
void resolveWith(const kesp::Threads::Async<Quor::Json::Value>& async, Completion done);

// Message thread. An Async of T read from the JSON result through T's reflection; the text of an
// exception thrown while reading, or the source's error, fails it.
template <class T> kesp::Threads::Async<T> mapJson(const kesp::Threads::Async<Quor::Json::Value>& source)
{
    auto [mapped, state] = kesp::Threads::Async<T>::makePending();
    if (source.getState())
        state->beforeWait = source.getState()->beforeWait;
    source.then(
        [state](Quor::Json::Value json)
        {
            T value{};
            try
            {
                Quor::Reflector::Options options;
                options.mode = Quor::Reflector::Mode::Read;
                options.shape = Quor::Detail::shapeOf<T>();
                Quor::JsonReflector reader(json, std::move(options));
                Quor::Detail::reflectValue(reader, value);
            }
            catch (const std::exception& error)
            {
                state->settleWithError(error.what());
                return;
            }
            state->settleWithValue(std::move(value));
        },
        [state](const std::string& error) { state->settleWithError(error); });
    return mapped;
}

} // namespace kesp::Rpc
