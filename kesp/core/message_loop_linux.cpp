// The message loop over GLib's default main context: a locked FIFO drained by one source, so posted
// closures keep their order and also run inside nested loops and the toolkit's modal loops.
#include "kesp/core/message_loop_native.h"

#include <glib.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesp::Threads::native
{
namespace
{

class PostQueue
{
public:
    PostQueue()
    {
        static GSourceFuncs funcs = {
            &PostQueue::prepare, &PostQueue::check, &PostQueue::dispatch, nullptr, nullptr, nullptr};
        source = g_source_new(&funcs, sizeof(GSource));
        g_source_set_name(source, "kesp message loop");
        // A closure may run a nested loop; the closures after it must be able to run there.
        g_source_set_can_recurse(source, TRUE);
        g_source_attach(source, g_main_context_default());
    }

    void push(std::function<void()> fn)
    {
        bool wasEmpty;
        {
            std::lock_guard lock(mutex);
            wasEmpty = queue.empty();
            queue.push_back(std::move(fn));
            pending.store(queue.size(), std::memory_order_release);
        }
        // Only the change from empty needs a wake-up: otherwise one is already on its way or the loop is
        // draining the queue and will look again before it waits.
        if (wasEmpty)
            g_main_context_wakeup(g_main_context_default());
    }

private:
    static gboolean prepare(GSource*, gint* timeout)
    {
        *timeout = -1;
        return get().pending.load(std::memory_order_acquire) > 0;
    }

    static gboolean check(GSource*) { return get().pending.load(std::memory_order_acquire) > 0; }

    static gboolean dispatch(GSource*, GSourceFunc, gpointer)
    {
        auto& self = get();
        // Run what is queued now, not what these closures post, so a closure that re-posts itself
        // cannot starve the other sources of the loop.
        std::size_t budget = self.pending.load(std::memory_order_acquire);
        while (budget-- > 0)
        {
            std::function<void()> fn;
            {
                std::lock_guard lock(self.mutex);
                if (self.queue.empty())
                    break;
                fn = std::move(self.queue.front());
                self.queue.pop_front();
                self.pending.store(self.queue.size(), std::memory_order_release);
            }
            fn();
        }
        return G_SOURCE_CONTINUE;
    }

public:
    static PostQueue& get()
    {
        // Never destroyed: other threads may still post while the process exits.
        static PostQueue* queue = new PostQueue;
        return *queue;
    }

private:
    GSource* source = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    std::atomic<std::size_t> pending{0};
};

gboolean deadlineReached(GSource*, GSourceFunc, gpointer)
{
    // Stays ready: the nested loop that owns it sees its deadline passed and removes it.
    return G_SOURCE_CONTINUE;
}

} // namespace

void post(std::function<void()> fn)
{
    PostQueue::get().push(std::move(fn));
}

void iterate()
{
    PostQueue::get();
    g_main_context_iteration(g_main_context_default(), TRUE);
}

void wake()
{
    g_main_context_wakeup(g_main_context_default());
}

bool isMainThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

DeadlineWake::DeadlineWake(std::int64_t atSteadyMs)
{
    static GSourceFuncs funcs = {nullptr, nullptr, &deadlineReached, nullptr, nullptr, nullptr};
    auto* deadline = g_source_new(&funcs, sizeof(GSource));
    // GLib's monotonic time is the steady clock in microseconds.
    g_source_set_ready_time(deadline, atSteadyMs * 1000);
    g_source_attach(deadline, g_main_context_default());
    source = deadline;
}

DeadlineWake::~DeadlineWake()
{
    auto* deadline = static_cast<GSource*>(source);
    g_source_destroy(deadline);
    g_source_unref(deadline);
}

} // namespace kesp::Threads::native
