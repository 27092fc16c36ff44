/*
 * Queues the work as a one-shot source on GLib's default main context, whose loop runs it.
 */
#include "kesp/http/message_thread.h"

#include <glib.h>

namespace kesp::HTTP::detail
{

void postToMessageThread(std::function<void()> work)
{
    auto* held = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    // Idle sources start with a lower priority, at which busier sources could hold the work back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean
        {
            (*static_cast<std::function<void()>*>(data))();
            // Removing the source also calls the destroy function below, which deletes `held`.
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace kesp::HTTP::detail
