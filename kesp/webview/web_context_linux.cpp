#include "kesp/webview/web_context_linux.h"

#include "kesp/core/log.h"
#include "kesp/core/threads.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <malloc.h>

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

// Gives the engine's memory back on its own thread: reading the memory map and trimming the heap take a while
// in a large process. While a rest runs, another is not started: starting would join it on the message thread.
Threads::Thread& restingThread()
{
    static Threads::Thread thread;
    return thread;
}
std::atomic<bool> resting{false};

// With no context left, little of the engine runs here until the next web view: the heap it freed goes back
// to the system, which glibc otherwise keeps in its arenas. Its pages of code are left alone: they are shared
// with the page cache, so dropping them from this process gives nothing back.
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
                    kesp::log("[webview] no web view left: heap trimmed");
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

// WebKit keeps cookies in memory unless told where to store them; the network process ends with the last
// web view, so pages would lose their sessions every time the window is put away. They go beside the
// context's other website data, which WebKit keeps under the user's data folder in one named after the
// program when the context names no folder of its own.
void keepCookies(WebKitWebContext* context)
{
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    const gchar* base = data ? webkit_website_data_manager_get_base_data_directory(data) : nullptr;
    const gchar* program = g_get_prgname();
    if (!base && !program)
    {
        kesp::log("[webview] no folder for website data: cookies last as long as the web engine runs");
        return;
    }
    gchar* file = base ? g_build_filename(base, "cookies.sqlite", nullptr)
                       : g_build_filename(g_get_user_data_dir(), program, "cookies.sqlite", nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), file,
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_free(file);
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
    if (!ephemeral)
        keepCookies(context);
    g_object_weak_ref(G_OBJECT(context), contextFinalized, &context);
    return context;
}

} // namespace kesp::Graphics::detail
