// How the HTTP code hands work to the message thread (asynchronous replies, server handlers).
#pragma once

#include <functional>

namespace kesp::HTTP::detail
{
// Runs `work` later on the message thread, after the callback that is running now.
void postToMessageThread(std::function<void()> work);
} // namespace kesp::HTTP::detail
