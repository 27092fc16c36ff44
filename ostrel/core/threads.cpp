#include "ostrel/core/threads.h"

#include "kesp/core/log.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <exception>
#include <pthread.h>
#include <system_error>
#include <vector>

namespace Ostrel::Threads
{
namespace
{

class WorkerTask;

// How long exit waits in all for the tasks still running once they are cancelled.
constexpr std::chrono::seconds exitWait{5};

// The tasks started and not yet reaped; touched only on the message thread. Destroyed at exit: every task
// is cancelled first, so they wind down together, then each is waited for until a shared deadline, so a
// task stuck in a call that ignores the cancel cannot hang the quit.
struct ThreadLauncher
{
    std::vector<std::unique_ptr<WorkerTask>> tasks;

    ~ThreadLauncher();

    static ThreadLauncher& get()
    {
        static ThreadLauncher launcher;
        return launcher;
    }
};

class WorkerTask : public Thread
{
public:
    WorkerTask(std::function<void()> work, std::function<void()> done, TaskOptions options)
        : Thread(std::move(options.name)), work(std::move(work)), done(std::move(done)),
          onError(std::move(options.onError)), cancelWork(std::move(options.cancel)),
          finished(finishing.get_future())
    {
    }

    ~WorkerTask() override { stopThread(0); }

    void cancel()
    {
        signalThreadShouldExit();
        if (cancelWork)
            cancelWork();
    }

    bool waitUntilFinished(std::chrono::steady_clock::time_point deadline)
    {
        return finished.wait_until(deadline) == std::future_status::ready;
    }

protected:
    void run() override
    {
        // The system keeps at most 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), getThreadName().substr(0, 15).c_str());
        try
        {
            if (!work)
                throw std::bad_function_call();
            work();
            if (!threadShouldExit())
                kesp::Threads::callAsync(
                    [done = done]
                    {
                        if (done)
                            done();
                    });
        }
        catch (const std::exception& error)
        {
            if (!threadShouldExit())
            {
                kesp::Threads::callAsync(
                    [onError = onError, text = std::string(error.what())]
                    {
                        if (onError)
                            onError(text);
                    });
            }
        }
        finishing.set_value();
        kesp::Threads::callAsync([this] { reap(this); });
    }

private:
    static void reap(WorkerTask* task)
    {
        auto& tasks = ThreadLauncher::get().tasks;
        const auto found =
            std::find_if(tasks.begin(), tasks.end(), [task](const auto& t) { return t.get() == task; });
        if (found == tasks.end())
            return;
        auto owned = std::move(*found);
        tasks.erase(found);
    }

    std::function<void()> work;
    std::function<void()> done;
    std::function<void(const std::string&)> onError;
    std::function<void()> cancelWork;
    std::promise<void> finishing;
    std::future<void> finished;
};

ThreadLauncher::~ThreadLauncher()
{
    for (auto& task : tasks)
        task->cancel();
    const auto deadline = std::chrono::steady_clock::now() + exitWait;
    while (!tasks.empty())
    {
        auto task = std::move(tasks.back());
        tasks.pop_back();
        if (!task->waitUntilFinished(deadline))
        {
            // Joining would hang the quit; the thread and what it uses are left to the end of the process.
            kesp::log("[threads] task ", task->getThreadName(), " still running at exit — not waiting");
            (void)task.release();
        }
    }
}

} // namespace

Thread::Thread(std::string threadName) : name(std::move(threadName)) {}

Thread::~Thread()
{
    stopThread(0);
}

void Thread::startThread()
{
    if (thread.joinable())
        return;
    shouldExit.store(false);
    try
    {
        thread = std::thread([this] { run(); });
    }
    catch (const std::system_error& error)
    {
        throw std::system_error(error.code(), "thread constructor failed");
    }
}

void Thread::startThread(int)
{
    startThread();
}

void Thread::signalThreadShouldExit()
{
    {
        std::lock_guard lock(exitMutex);
        shouldExit.store(true);
    }
    exitCondition.notify_all();
}

bool Thread::threadShouldExit() const
{
    return shouldExit.load();
}

void Thread::stopThread(int)
{
    signalThreadShouldExit();
    if (thread.joinable())
        thread.join();
}

void runOnThread(std::function<void()> work, std::function<void()> done, TaskOptions options)
{
    auto& tasks = ThreadLauncher::get().tasks;
    tasks.push_back(std::make_unique<WorkerTask>(std::move(work), std::move(done), std::move(options)));
    try
    {
        tasks.back()->startThread();
    }
    catch (...)
    {
        tasks.pop_back();
        throw;
    }
}

} // namespace Ostrel::Threads
