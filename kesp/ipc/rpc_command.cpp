/*
 * Starts a command on the chosen thread and settles its Async by a task posted to the message
 * loop; resolveWith goes the other way, from an Async back to a completion.
 */
#include "kesp/ipc/rpc_command.h"

#include "kesp/core/message_loop.h"

#include <thread>

namespace kesp::Rpc
{

using Value = Quor::Json::Value;

kesp::Threads::Async<Value> runCommand(CommandExecution execution, std::function<void(Completion)> start)
{
    auto [async, state] = kesp::Threads::Async<Value>::makePending();
    // The job owns start and the state, so both outlive this call on a detached thread.
    auto job = [start = std::move(start), state = state]
    {
        // The posted task holds copies, since the arguments may be gone once done returns.
        start(
            [state](const Value& value, const std::string* error)
            {
                // Settling always goes through the loop, so the state never settles inside start.
                if (error)
                    kesp::Threads::MessageLoop::post([state, text = *error]
                                                     { state->settleWithError(text); });
                else
                    kesp::Threads::MessageLoop::post([state, value] { state->settleWithValue(value); });
            });
    };
    if (execution == CommandExecution::newThread)
        std::thread(std::move(job)).detach();
    else
        kesp::Threads::MessageLoop::post(std::move(job));
    return async;
}

void resolveWith(const kesp::Threads::Async<Value>& async, Completion done)
{
    // The error pointer is good only during the done call.
    async.then([done](Value value) { done(value, nullptr); },
               [done](const std::string& error) { done(Value(), &error); });
}

} // namespace kesp::Rpc
