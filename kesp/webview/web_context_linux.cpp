#include "kesp/webview/web_context_linux.h"

#include "kesp/core/log.h"
#include "kesp/core/threads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <exception>
#include <fstream>
#include <malloc.h>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace kesp::Graphics::detail
{
namespace
{
// A slot is emptied when its context is finalized.
WebKitWebContext* liveContexts[2] = {};

// WebKit finishes its own teardown (process proxies, connections) on the main loop after the context goes.
constexpr auto restDelay = std::chrono::seconds(2);

bool anyContextLives()
{
    return liveContexts[0] || liveContexts[1];
}

// The file a symbol of the engine was loaded from, as /proc/self/maps names it; empty when unknown.
std::string libraryOf(const void* symbol)
{
    Dl_info info{};
    if (!::dladdr(symbol, &info) || !info.dli_fname)
        return {};
    char* resolved = ::realpath(info.dli_fname, nullptr);
    std::string path = resolved ? resolved : "";
    ::free(resolved);
    return path;
}

// The engine's code and read-only data that the window paged in stay counted in the process's memory while it
// idles in the tray. Mappings of the engine's libraries that were never written (not writable, no private
// copies of pages) are dropped from this process: the pages come back from the file on the next use, and the
// data of mappings that were written, or could be, is never touched. Returns the bytes let go.
uint64_t releaseEngineCode()
{
    const std::string libraries[] = {libraryOf(reinterpret_cast<const void*>(&webkit_web_view_new)),
                                     libraryOf(reinterpret_cast<const void*>(&jsc_context_new))};
    struct Mapping
    {
        uintptr_t start = 0, end = 0;
        bool candidate = false;
        uint64_t resident = 0;
    };
    std::vector<Mapping> clean;
    Mapping current;
    const auto finish = [&]
    {
        if (current.candidate)
            clean.push_back(current);
        current = {};
    };
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);)
    {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        int pathAt = 0;
        // A mapping's first line: range, permissions, offset, device, inode, then its file, if any.
        const int fields = std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, permissions, &pathAt);
        if (fields >= 3 && pathAt > 0)
        {
            finish();
            const std::string path = line.substr(size_t(pathAt));
            current = {start, end,
                       permissions[1] != 'w' && permissions[3] == 'p' && !path.empty() &&
                           (path == libraries[0] || path == libraries[1])};
        }
        else if (line.starts_with("Rss:"))
            current.resident = std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
        else if (line.starts_with("Anonymous:") && std::strtoull(line.c_str() + 10, nullptr, 10) != 0)
            current.candidate = false;
    }
    finish();
    uint64_t released = 0;
    for (const Mapping& mapping : clean)
        if (mapping.resident && ::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start,
                                          MADV_DONTNEED) == 0)
            released += mapping.resident;
    return released;
}

// Gives the engine's memory back on its own thread: reading the memory map and trimming the heap take a while
// in a large process. While a rest runs, another is not started: starting would join it on the message thread.
Threads::Thread& restingThread()
{
    static Threads::Thread thread;
    return thread;
}
std::atomic<bool> resting{false};

// With no context left, little of the engine runs here until the next web view: the heap it freed goes back
// to the system, which glibc otherwise keeps in its arenas, and so do its pages of code.
void restEngine()
{
    if (anyContextLives() || resting.exchange(true))
        return;
    try
    {
        restingThread().start(
            []
            {
                try
                {
                    ::malloc_trim(0);
                    const uint64_t released = releaseEngineCode();
                    kesp::log("[webview] no web view left: heap trimmed, ", released >> 20,
                              " MiB of engine code let go");
                }
                catch (...)
                {
                    kesp::log("[webview] no web view left: the engine's memory was not given back");
                }
                resting = false;
            });
    }
    catch (const std::exception& error)
    {
        resting = false;
        kesp::log("[webview] no web view left: ", error.what());
    }
}

void contextFinalized(gpointer slot, GObject*)
{
    *static_cast<WebKitWebContext**>(slot) = nullptr;
    if (!anyContextLives())
        Threads::callAfterDelay(restDelay, restEngine);
}

} // namespace

WebKitWebContext* contextFor(bool ephemeral)
{
    WebKitWebContext*& context = liveContexts[ephemeral ? 1 : 0];
    if (context)
        return WEBKIT_WEB_CONTEXT(g_object_ref(context));
    context = ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
    g_object_weak_ref(G_OBJECT(context), contextFinalized, &context);
    return context;
}

} // namespace kesp::Graphics::detail
