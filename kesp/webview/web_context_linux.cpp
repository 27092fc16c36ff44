#include "kesp/webview/web_context_linux.h"

#include "kesp/core/log.h"
#include "kesp/core/threads.h"

#include <chrono>
#include <malloc.h>
#include <string>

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

// With no context left, little of the engine runs here until the next web view: the heap it freed goes back
// to the system, which glibc otherwise keeps in its arenas.
void restEngine()
{
    if (anyContextLives())
        return;
    ::malloc_trim(0);
    kesp::log("[webview] no web view left: heap trimmed");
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
