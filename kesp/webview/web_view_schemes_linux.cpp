// The private schemes: one dispatcher per context, answering from the view's providers, streamed bodies
// read ahead on a worker thread.
#include "kesp/webview/web_view_native_linux.h"

#include "kesp/core/strings.h"
#include "kesp/graphics/gobject_linux.h"
#include "kesp/webview/resource_serving.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace kesp::Graphics::webkit
{
namespace
{
// Answers WebKit's requests for the private schemes from the providers of the view that asked.
// Registration ties a scheme to one dispatcher, which finds the view's Native and tries its
// streaming provider first, then its plain one. A plain reply is copied whole into a memory
// stream; a streamed one becomes a GInputStream subclass whose context pulls bytes from the
// provider as WebKit reads. The context must be attached before the stream is handed over, and it
// carries no lock, since a GInputStream allows one outstanding operation at a time.
constexpr uint64_t streamChunk = 256 * 1024;

// ----- Streamed bodies: a GInputStream that reads ahead up to 256 KiB on a GLib worker thread. -----
//
// WebKit reads a scheme reply in small pieces; a worker hop for each of them capped the rate at a few MB/s.
// So a read that finds bytes buffered answers at once on the calling thread, and only an empty buffer sends
// one provider read of up to 256 KiB to a worker. The buffer is the stream's whole memory.

struct StreamContext
{
    StreamingResourceResponse response;
    // Position in the resource of the next provider read, ahead of what WebKit has received by
    // whatever is still buffered.
    uint64_t offset = 0;
    // Bytes not yet fetched from the provider. It reaches 0 when the last chunk is buffered, not
    // when it is delivered.
    uint64_t remaining = 0;
    std::vector<uint8_t> buffer;
    // The unread bytes are [bufferedStart, bufferedEnd); the two are equal when nothing is left.
    size_t bufferedStart = 0;
    size_t bufferedEnd = 0;

    bool hasBuffered() const { return bufferedStart != bufferedEnd; }

    // Refills the empty buffer with one provider read; false (with the error set) when it fails.
    bool fill(GError** error)
    {
        // With 600 KiB remaining and full reads, successive calls ask for 256, 256 and 88 KiB. A
        // shorter read is fine: the next call asks again from where it ended.
        const uint64_t asked = std::min(remaining, streamChunk);
        // Grows to the full chunk even for a smaller request, so it happens once at most: asked
        // never exceeds streamChunk.
        if (buffer.size() < asked)
            buffer.resize(streamChunk);
        int got = -1;
        try
        {
            got = response.read ? response.read(offset, Zu::Span<uint8_t>(buffer.data(), asked)) : -1;
        }
        catch (...)
        {
            // An exception must not unwind through GLib's C frames, so it becomes an ordinary read
            // failure.
            got = -1;
        }
        // Zero bytes is a failure too: fill runs only while bytes remain of a length already
        // announced to WebKit. A count above asked would put bufferedEnd past what the provider
        // was given to write. Position and buffer bounds stay untouched on failure.
        if (got <= 0 || uint64_t(got) > asked)
        {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "resource read failed");
            return false;
        }
        offset += uint64_t(got);
        remaining -= uint64_t(got);
        bufferedStart = 0;
        bufferedEnd = size_t(got);
        return true;
    }

    // Copies out at most what is buffered and may return less than count; the caller comes back
    // for the rest. It never refills, so callers check hasBuffered first: a 0 from here would read
    // as the end of the stream.
    size_t take(void* destination, size_t count)
    {
        const size_t n = std::min(count, bufferedEnd - bufferedStart);
        std::memcpy(destination, buffer.data() + bufferedStart, n);
        bufferedStart += n;
        return n;
    }
};

struct KespRangeStream
{
    // Must stay first: GObject and the casts here treat a pointer to the instance as a pointer to
    // its parent.
    GInputStream parent;
    // Owned by the stream and deleted in finalize. Null from g_object_new until the dispatcher
    // sets it, and reads dereference it unchecked.
    StreamContext* context;
};

struct KespRangeStreamClass
{
    GInputStreamClass parentClass;
};

// Set in class_init, so that finalize can chain up to GInputStream's own.
gpointer rangeStreamParentClass = nullptr;

StreamContext& contextOf(GInputStream* stream) { return *reinterpret_cast<KespRangeStream*>(stream)->context; }

// Returns the bytes copied, 0 at the end, or -1 with the error set. Runs on the caller's thread
// for a synchronous read and on a worker for an asynchronous one that found the buffer empty.
gssize rangeStreamRead(GInputStream* stream, void* destination, gsize count, GCancellable* cancellable, GError** error)
{
    if (g_cancellable_set_error_if_cancelled(cancellable, error))
        return -1;
    StreamContext& context = contextOf(stream);
    if (!context.hasBuffered())
    {
        // Tested only once the buffer is empty, or the last chunk would be lost.
        if (context.remaining == 0)
            return 0;
        if (!context.fill(error))
            return -1;
    }
    return gssize(context.take(destination, count));
}

// A read's arguments on their way to the worker. The destination is the caller's and has to stay
// valid until the read completes.
struct AsyncRead
{
    void* destination;
    gsize count;
};

// Takes the same decisions as the synchronous read, but only a provider read leaves the calling
// thread. The task keeps the stream alive meanwhile, and the callback runs in the caller's main
// context, whichever thread produced the result.
void rangeStreamReadAsync(GInputStream* stream, void* destination, gsize count, int priority, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer userData)
{
    GTask* task = g_task_new(stream, cancellable, callback, userData);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(rangeStreamReadAsync));
    g_task_set_priority(task, priority);
    StreamContext& context = contextOf(stream);
    GError* error = nullptr;
    // Checked before any bytes are taken, so a read already cancelled consumes nothing. The task
    // takes over the error.
    if (g_cancellable_set_error_if_cancelled(cancellable, &error))
        g_task_return_error(task, error);
    else if (context.hasBuffered())
        g_task_return_int(task, gssize(context.take(destination, count)));
    else if (context.remaining == 0)
        g_task_return_int(task, 0);
    else
    {
        g_task_set_task_data(task, new AsyncRead{destination, count}, [](gpointer data) { delete static_cast<AsyncRead*>(data); });
        g_task_run_in_thread(task,
                             [](GTask* task, gpointer source, gpointer data, GCancellable* cancellable)
                             {
                                 const auto* read = static_cast<AsyncRead*>(data);
                                 GError* error = nullptr;
                                 const gssize got = rangeStreamRead(G_INPUT_STREAM(source), read->destination,
                                                                    read->count, cancellable, &error);
                                 if (got < 0)
                                     g_task_return_error(task, error);
                                 else
                                     g_task_return_int(task, got);
                             });
    }
    // Drops only our own reference; a task running in a thread holds another until it is done.
    g_object_unref(task);
}

gssize rangeStreamReadFinish(GInputStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_int(G_TASK(result), error);
}

GType rangeStreamGetType()
{
    // A function-local static, so the type is registered once even if first calls race.
    static GType type = []
    {
        GTypeInfo info{};
        info.class_size = sizeof(KespRangeStreamClass);
        info.class_init = [](gpointer klass, gpointer)
        {
            rangeStreamParentClass = g_type_class_peek_parent(klass);
            G_INPUT_STREAM_CLASS(klass)->read_fn = rangeStreamRead;
            G_INPUT_STREAM_CLASS(klass)->read_async = rangeStreamReadAsync;
            G_INPUT_STREAM_CLASS(klass)->read_finish = rangeStreamReadFinish;
            G_OBJECT_CLASS(klass)->finalize = [](GObject* object)
            {
                delete reinterpret_cast<KespRangeStream*>(object)->context;
                G_OBJECT_CLASS(rangeStreamParentClass)->finalize(object);
            };
        };
        info.instance_size = sizeof(KespRangeStream);
        return registerTypeUnderFreeName(G_TYPE_INPUT_STREAM, "KespRangeStream", info);
    }();
    return type;
}

void dispatchSchemeRequest(WebKitURISchemeRequest* request, gpointer);

// Holds the context's std::set of schemes; its presence also marks the download signal as
// connected.
constexpr const char* registeredSchemesKey = "kesp-registered-schemes";
} // namespace

// WebKit takes one handler per scheme and context, for the context's whole life; the set of schemes
// registered goes with the context.
void registerScheme(WebKitWebContext* context, const std::string& scheme)
{
    auto* schemes = static_cast<std::set<std::string>*>(g_object_get_data(G_OBJECT(context), registeredSchemesKey));
    if (!schemes)
    {
        schemes = new std::set<std::string>;
        g_object_set_data_full(G_OBJECT(context), registeredSchemesKey, schemes,
                               [](gpointer set) { delete static_cast<std::set<std::string>*>(set); });
        g_signal_connect(context, "download-started", G_CALLBACK(downloadStarted), nullptr);
    }
    // Comes after the set-up above, so "" still connects the download signal. A scheme seen before
    // stops here.
    if (scheme.empty() || !schemes->insert(scheme).second)
        return;
    // No view is passed along: views can share a context, so the dispatcher finds its view from
    // each request.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), dispatchSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

namespace
{
// ----- The private schemes -----

void failRequest(WebKitURISchemeRequest* request)
{
    // finish_error copies the error, so it is freed here.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "resource unavailable");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Finishes the request exactly once on each path. A streaming entry with an empty function falls
// through to the plain providers.
void dispatchSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    // The shared pointer keeps the Native, and so its provider maps, alive while a provider runs.
    auto native = nativeOf(webkit_uri_scheme_request_get_web_view(request));
    if (!native)
        return failRequest(request);
    const std::string scheme = Strings::toLowerCase(textOf(webkit_uri_scheme_request_get_scheme(request)));
    const std::string url = textOf(webkit_uri_scheme_request_get_uri(request));
    if (auto streaming = native->streamingProviders.find(scheme);
        streaming != native->streamingProviders.end() && streaming->second)
    {
        auto head = streaming->second(url);
        if (!head)
            return failRequest(request);
        SoupMessageHeaders* requestHeaders = webkit_uri_scheme_request_get_http_headers(request);
        const char* range = requestHeaders ? soup_message_headers_get_one(requestHeaders, "Range") : nullptr;
        // Must precede the move of *head into the context below.
        const RangeReply reply = makeRangeReply(textOf(range), *head);
        GInputStream* stream = nullptr;
        if (reply.hasBody)
        {
            stream = G_INPUT_STREAM(g_object_new(rangeStreamGetType(), nullptr));
            auto* context = new StreamContext;
            context->response = std::move(*head);
            // A reply with start 100 and length 50 makes the first provider read ask for 50 bytes
            // at offset 100.
            context->offset = reply.start;
            context->remaining = reply.length;
            reinterpret_cast<KespRangeStream*>(stream)->context = context;
        }
        else
            stream = g_memory_input_stream_new();
        // The length is that of the part being sent, not of the whole resource.
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, reply.hasBody ? gint64(reply.length) : 0);
        webkit_uri_scheme_response_set_status(response, guint(reply.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : reply.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Takes ownership of the headers, hence no unref for them.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        for (const auto& [name, value] : reply.headers)
            if (name == "Content-Type")
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    auto provider = native->providers.find(scheme);
    if (provider == native->providers.end() || !provider->second)
        return failRequest(request);
    auto reply = provider->second(url);
    if (!reply)
        return failRequest(request);
    // Copies the body, because reply dies on return while WebKit may still be reading the stream.
    GBytes* bytes = g_bytes_new(reply->body.data(), reply->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(reply->body.size()));
    webkit_uri_scheme_response_set_status(response, guint(reply->status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply->mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", reply->mimeType.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}
} // namespace
} // namespace kesp::Graphics::webkit
