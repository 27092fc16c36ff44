/*
 * Keeps one process-wide copy of the options behind a mutex and derives the status from its
 * enabled flag.
 */
#include "kesp/gpu/dxc.h"

#include <mutex>

namespace kesp::GPU::Dxc
{
namespace
{
struct State
{
    std::mutex lock;
    Options options;
};

State& state()
{
    // Built on first use, so callers during static initialisation also find it ready.
    static State s;
    return s;
}
} // namespace

void setOptions(Options&& options)
{
    State& s = state();
    std::lock_guard guard(s.lock);
    s.options.enabled = options.enabled;
    s.options.locateLibrary = std::move(options.locateLibrary);
    s.options.arguments = std::move(options.arguments);
}

Status status()
{
    State& s = state();
    std::lock_guard guard(s.lock);
    Status result;
    result.state = s.options.enabled ? 5 : 0;
    return result;
}
} // namespace kesp::GPU::Dxc
