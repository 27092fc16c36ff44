// The web view's two hot paths against what a user of WebKitGTK would write by hand, in one run on a
// private X server:
// - a bridge round trip of a no-op command, timed in the page, against a bare script-message handler that
//   answers with webkit_web_view_evaluate_javascript (p50 and p99 in microseconds);
// - a 200 MB range read through the private scheme against the same file from nginx, read by the page
//   through a stream reader (MB/s), with the growth of this process's resident memory and of WebKit's own
//   processes.
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/graphics/window.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/pump.h"
#include "kesp/testing/temporary_folder.h"
#include "kesp/testing/xvfb_display.h"
#include "kesp/webview/web_view.h"
#include "kesp/webview/web_view_bridge.h"

#include <benchmark/benchmark.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{
using namespace kesp;
using kesp::Testing::pumpUntil;

// Each benchmark starts the toolkit, loads a page into a view and starts a script in it that does
// its own timing. The script leaves its result in a window property, which is null until the work
// is done. The native side pumps the message loop and polls that property as JSON text, then
// setTimings or setRate turns the text into counters. The counters are therefore the figures to
// compare, since the benchmark's own time also includes the polling. Both range benchmarks read
// the one file that RangeFiles makes.
constexpr int roundTrips = 10000;
// 209715200 bytes. The file on disk is 1 MiB longer, so the requested range ends before the end of
// the file.
constexpr uint64_t rangeBytes = 200ull * 1024 * 1024;

bool startToolkit()
{
    // The static runs the start-up once for all benchmarks. A failure is remembered too, so later
    // benchmarks skip at once instead of trying again.
    static const bool ready = []
    {
        const auto& xvfb = kesp::Testing::XvfbDisplay::shared();
        if (xvfb.display().empty())
            return false;
        // GTK reads the environment when it initialises, so these must be set before
        // ensureToolkit. The last argument overwrites an existing value, which keeps the windows
        // off the display of a desktop session.
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        setenv("KESP_HEADLESS", "0", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        Graphics::setDeveloperModePredicate([] { return false; });
        return Apps::native::ensureToolkit();
    }();
    return ready;
}

// The page's own timing loop: `call` returns a promise of one round trip. WebKit coarsens the page's clock
// to whole milliseconds, so each sample is the mean of a batch of sequential round trips.
const char* timingScript = "window.timings = null; (async function () {"
                           "  var times = [], batch = 50;"
                           "  for (var i = 0; i < %d / batch; i++) { var t = performance.now();"
                           "    for (var j = 0; j < batch; j++) { await call(); }"
                           "    times.push((performance.now() - t) / batch); }"
                           "  times.sort(function (a, b) { return a - b; });"
                           "  window.timings = {p50: times[Math.floor(times.length * 0.5)] * 1000,"
                           "                    p99: times[Math.floor(times.length * 0.99)] * 1000};"
                           "})();";

// `call` is the source of a JavaScript function. With 10000 trips in batches of 50 the page sorts
// 200 means and takes entries 100 and 198, so p99 is over batch means, not single trips. A batch
// of 12 ms gives 12 / 50 * 1000 = 240 microseconds, and one millisecond of clock step is worth 20.
std::string pageScript(const std::string& call)
{
    // Only the fixed script goes through the buffer, and snprintf would cut it at 1023 characters.
    // The script is also a format string, so a percent sign added to it must be doubled.
    char loop[1024];
    std::snprintf(loop, sizeof loop, timingScript, roundTrips);
    return "window.call = " + call + ";" + loop;
}

// Evaluates in the web view until the expression is truthy; its JSON text.
std::string waitFor(Graphics::WebView& view, const std::string& expression,
                    Time::MS timeout = std::chrono::minutes(5))
{
    std::string text;
    pumpUntil(
        [&]
        {
            // Evaluation answers through a callback, so each turn of the outer pump starts one
            // evaluation and runs an inner pump until its answer is in.
            bool done = false;
            // Null, undefined, zero and an empty string all become '' and mean "not yet"; another
            // value comes back as its JSON text.
            view.evaluateJavaScript("(function(){var v=(" + expression + ");return v?JSON.stringify(v):'';})()",
                                    [&](const std::string& result, const std::string&)
                                    {
                                        text = result;
                                        done = true;
                                    });
            pumpUntil([&] { return done; });
            return !text.empty();
        },
        timeout);
    // Still empty when the time ran out, which is how callers tell a timeout from a result.
    return text;
}

Graphics::WebView::Options pageOptions(const std::string& html)
{
    Graphics::WebView::Options options;
    options.probeDevServer = false;
    // The provider keeps its own copy of the page, since the caller's string may be a temporary
    // that is gone when the request arrives. It gives the same page for whatever address is asked
    // under the scheme.
    options.resourceProviders["app"] = [html](std::string_view) -> std::optional<Graphics::ResourceResponse>
    {
        Graphics::ResourceResponse response;
        response.mimeType = "text/html; charset=utf-8";
        response.body.assign(html.begin(), html.end());
        return response;
    };
    return options;
}

void setTimings(benchmark::State& state, const std::string& json)
{
    const auto timings = Quor::Json::parse(json).asObject();
    // The page has already converted its times to microseconds, so the numbers are stored as they
    // are.
    state.counters["p50_us"] = timings.at("p50").asNumber();
    state.counters["p99_us"] = timings.at("p99").asNumber();
}

void BM_BridgeRoundTrip(benchmark::State& state)
{
    if (!startToolkit())
        return state.SkipWithError("no X server");
    Graphics::Window window;
    Graphics::WebView view(pageOptions("<!doctype html><title>bench</title>"));
    window.setContentView(&view);
    // Locals are destroyed in reverse order, so the bridge goes before the view it was built on,
    // and the view before the window.
    Graphics::WebViewBridge bridge(view);
    bridge.getBridge().commands.addCommand("noop", [](const Quor::Json::Value&) { return Quor::Json::Value(); });
    view.loadUrl("app://local/index.html");
    // The load runs on after loadUrl returns. The timing script calls kesp.invoke, so it must not
    // start before the page has that object.
    waitFor(view, "window.kesp");
    for (auto _ : state)
    {
        // This only starts the loop: the script is an async function, and its end shows when
        // window.timings is no longer null.
        view.evaluateJavaScript(pageScript("function () { return kesp.invoke('noop'); }"));
        setTimings(state, waitFor(view, "window.timings"));
    }
}
// One iteration is enough because it already holds all the round trips.
BENCHMARK(BM_BridgeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// What one would write with WebKitGTK alone: a main-world handler that answers each message at once.
void BM_BareWebKitEcho(benchmark::State& state)
{
    if (!startToolkit())
        return state.SkipWithError("no X server");
    Graphics::Window window;
    // This view loads no page. Its native widget serves as the container for the plain WebKit
    // view, which so sits in the same kind of window as the bridge benchmark's view.
    Graphics::WebView host(Graphics::WebView::Options{});
    window.setContentView(&host);
    GtkWidget* parent = static_cast<GtkWidget*>(host.getNativeHandle());
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The content manager can only be given at construction. The container takes over the widget's
    // floating reference, while the manager's own reference stays here until the end of the
    // function.
    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    gtk_container_add(GTK_CONTAINER(parent), widget);
    gtk_widget_show(widget);
    auto* bare = WEBKIT_WEB_VIEW(widget);
    // Connected before the handler is registered, so that no message can arrive unheard. The
    // lambda captures nothing because it must become a plain C function pointer; the view travels
    // as the user data.
    g_signal_connect(manager, "script-message-received::echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view)
                                {
                                    // The message is the decimal text of an id, so message "17" is
                                    // answered with the script window.__echo(17); and the page
                                    // resolves the promise stored under 17. The converted text is
                                    // owned here and must be freed.
                                    gchar* id = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                                    const std::string script = std::string("window.__echo(") + id + ");";
                                    g_free(id);
                                    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr,
                                                                        nullptr, nullptr, nullptr, nullptr);
                                }),
                     bare);
    webkit_user_content_manager_register_script_message_handler(manager, "echo");
    webkit_web_view_load_html(bare,
                              "<!doctype html><script>var pending = new Map(), next = 0;"
                              "window.__echo = function (id) { var r = pending.get(id); pending.delete(id); r(null); };"
                              "window.echo = function () { return new Promise(function (resolve) {"
                              "  var id = ++next; pending.set(id, resolve);"
                              "  window.webkit.messageHandlers.echo.postMessage(String(id)); }); };</script>",
                              "http://127.0.0.1/");
    // Makes the asynchronous evaluation blocking by pumping the loop until the callback has run.
    // Only a string result is returned; everything else gives empty text.
    const auto evaluate = [&](const std::string& script)
    {
        std::string text;
        bool done = false;
        struct Request
        {
            std::string* text;
            bool* done;
        };
        // The request is on the heap because it must outlive this call; the callback deletes it
        // after its last use.
        webkit_web_view_evaluate_javascript(
            bare, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data)
            {
                auto* request = static_cast<Request*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
                // The value is null when the evaluation failed, and undefined for the timing
                // script, which returns nothing. Both leave the text empty.
                if (value && jsc_value_is_string(value))
                {
                    gchar* converted = jsc_value_to_string(value);
                    *request->text = converted;
                    g_free(converted);
                }
                if (value)
                    g_object_unref(value);
                *request->done = true;
                delete request;
            },
            new Request{&text, &done});
        pumpUntil([&] { return done; });
        return text;
    };
    // Until the page's script has run, the answer is "undefined" or empty, so the poll goes on.
    pumpUntil([&] { return evaluate("typeof window.echo") == "function"; });
    for (auto _ : state)
    {
        evaluate(pageScript("function () { return echo(); }"));
        std::string json;
        pumpUntil(
            [&]
            {
                // The timing script clears window.timings before its first await, so this cannot
                // pick up the result of an earlier run.
                json = evaluate("window.timings ? JSON.stringify(window.timings) : ''");
                return !json.empty();
            },
            std::chrono::minutes(5));
        setTimings(state, json);
    }
    gtk_widget_destroy(widget);
    g_object_unref(manager);
}
BENCHMARK(BM_BareWebKitEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

// `field` includes the colon and must match at the start of the line. For "VmRSS:   5120 kB" stol
// skips the blanks, stops at the unit and gives 5120. A file that cannot be opened or lacks the
// field gives 0, which covers a process that ended in the meantime.
long statusKiB(const std::string& file, const char* field)
{
    std::ifstream status(file);
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return 0;
}

long residentKiB()
{
    return statusKiB("/proc/self/status", "VmRSS:");
}

// What WebKit's own processes (this process's children: the web and network processes) hold, so that the
// figure shows where a read's buffers went when they are not ours.
long childrenResidentKiB()
{
    // Only direct children are added up. Pages shared between processes count once for each
    // process that has them resident, so the sum can exceed the memory really in use.
    long total = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; the other entries of /proc are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string status = entry.path().string() + "/status";
        if (std::to_string(statusKiB(status, "PPid:")) == self)
            total += statusKiB(status, "VmRSS:");
    }
    return total;
}

// The folder with the 200 MB file and the reading page, shared by both range benchmarks.
struct RangeFiles
{
    RangeFiles()
    {
        // The inner scope closes the stream, and so flushes it, before the file is opened for
        // reading.
        const std::string data = (folder.path() / "data.bin").string();
        {
            std::ofstream out(data, std::ios::binary);
            const std::string block = HTTP::Testing::makeContent(1024 * 1024, 7);
            for (uint64_t written = 0; written < rangeBytes + 1024 * 1024; written += block.size())
                out.write(block.data(), std::streamsize(block.size()));
        }
        fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
        // Range ends are inclusive, hence the minus one. The rate is cleared first so that a poll
        // cannot see an old result, and a failed read still stores an object, so the poll ends
        // instead of running to its timeout. 209715200 bytes in half a second give 400.
        html = "<!doctype html><script>window.readRange = async function () {"
               "  window.rate = null; var t = performance.now(), total = 0;"
               "  try {"
               "    var r = await fetch('data.bin', {headers: {Range: 'bytes=0-" +
               std::to_string(rangeBytes - 1) +
               "'}});"
               "    var reader = r.body.getReader();"
               "    for (;;) { var part = await reader.read(); if (part.done) break; total += part.value.length; }"
               "    var seconds = (performance.now() - t) / 1000;"
               "    window.rate = {mbps: total / 1048576 / seconds, bytes: total, status: r.status};"
               "  } catch (e) { window.rate = {error: String(e), mbps: 0, bytes: total}; }"
               "};</script>";
        // The copy on disk is for nginx; the private scheme serves the same text from the string.
        HTTP::Testing::writeFile((folder.path() / "index.html").string(), html);
    }
    ~RangeFiles() { ::close(fd); }

    static RangeFiles& shared()
    {
        // Made at first use and kept until exit, so the large file is written once, and not at all
        // when neither range benchmark gets this far.
        static RangeFiles files;
        return files;
    }

    kesp::Testing::TemporaryFolder folder;
    int fd = -1;
    std::string html;
};

// A function has no JSON text, so the page is asked whether its reader is there.
constexpr const char* readerLoaded = "typeof window.readRange === 'function'";

// The byte count guards the rate. An answer with the whole file would count 210763776 bytes, and a
// read that broke off would count too few; both mark the run as failed.
void setRate(benchmark::State& state, const std::string& json)
{
    if (json.empty())
        return state.SkipWithError("the page never finished reading");
    const auto rate = Quor::Json::parse(json).asObject();
    state.counters["MB_per_s"] = rate.at("mbps").asNumber();
    if (uint64_t(rate.at("bytes").asNumber()) != rangeBytes)
        state.SkipWithError("the page read a different length");
}

void BM_RangeReadPrivateScheme(benchmark::State& state)
{
    if (!startToolkit())
        return state.SkipWithError("no X server");
    auto& files = RangeFiles::shared();
    Graphics::WebView::Options options;
    options.probeDevServer = false;
    const std::string html = files.html;
    const int fd = files.fd;
    // Captures copies of the text and the descriptor number. The relative 'data.bin' in the page
    // resolves to an address ending in /data.bin, and every other address gets the page.
    options.streamingResourceProviders["media"] = [html, fd](std::string_view url) -> std::optional<Graphics::StreamingResourceResponse>
    {
        Graphics::StreamingResourceResponse response;
        if (url.ends_with("/data.bin"))
        {
            response.mimeType = "application/octet-stream";
            // The length of the whole file, not of the requested range.
            response.totalSize = rangeBytes + 1024 * 1024;
            // pread takes its own offset and leaves the descriptor's position alone, so reads do
            // not disturb each other.
            response.read = [fd](uint64_t offset, Zu::Span<uint8_t> destination)
            { return int(::pread(fd, destination.data(), destination.size(), off_t(offset))); };
            return response;
        }
        // The read function shares ownership of the text, which so lives as long as the response
        // can still be read. The copy fills the whole destination and relies on offset plus length
        // staying within totalSize.
        auto page = std::make_shared<std::string>(html);
        response.mimeType = "text/html; charset=utf-8";
        response.totalSize = page->size();
        response.read = [page](uint64_t offset, Zu::Span<uint8_t> destination)
        {
            std::memcpy(destination.data(), page->data() + offset, destination.size());
            return int(destination.size());
        };
        return response;
    };
    Graphics::Window window;
    Graphics::WebView view(std::move(options));
    window.setContentView(&view);
    view.loadUrl("media://local/index.html");
    if (waitFor(view, readerLoaded, std::chrono::minutes(2)).empty())
        return state.SkipWithError("the page did not load");
    for (auto _ : state)
    {
        // Both baselines are taken after the page has loaded, so start-up memory is left out. The
        // peaks start at the baselines, so growth is never negative.
        const long before = residentKiB();
        long peak = before;
        const long childrenBefore = childrenResidentKiB();
        long childrenPeak = childrenBefore;
        view.evaluateJavaScript("readRange()");
        std::string json;
        pumpUntil(
            [&]
            {
                // Memory is sampled once per poll while the read runs, which is why this loop
                // stands here in place of waitFor. A peak between two polls goes unseen.
                peak = std::max(peak, residentKiB());
                childrenPeak = std::max(childrenPeak, childrenResidentKiB());
                bool done = false;
                view.evaluateJavaScript("window.rate ? JSON.stringify(window.rate) : ''",
                                        [&](const std::string& result, const std::string&)
                                        {
                                            json = result;
                                            done = true;
                                        });
                pumpUntil([&] { return done; });
                return !json.empty();
            },
            std::chrono::minutes(5));
        setRate(state, json);
        // The samples are in KiB, so a growth of 51200 is reported as 50.
        state.counters["resident_growth_MB"] = double(peak - before) / 1024;
        state.counters["webkit_processes_growth_MB"] = double(childrenPeak - childrenBefore) / 1024;
    }
}
BENCHMARK(BM_RangeReadPrivateScheme)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RangeReadNginx(benchmark::State& state)
{
    if (!startToolkit())
        return state.SkipWithError("no X server");
    auto& files = RangeFiles::shared();
    // Declared before the view, so the server is still there while the view is destroyed.
    HTTP::Testing::NginxServer nginx(files.folder.path().string());
    Graphics::Window window;
    Graphics::WebView::Options options;
    options.probeDevServer = false;
    options.trustedOrigins = {"*"};
    Graphics::WebView view(std::move(options));
    window.setContentView(&view);
    // Carries the reason of a failed navigation into the skip message; it stays empty if the page
    // merely took too long.
    std::string failure;
    view.onNavigationFailed = [&](const std::string& error) { failure = error; };
    view.loadUrl(nginx.url("/index.html"));
    if (waitFor(view, readerLoaded, std::chrono::minutes(2)).empty())
        return state.SkipWithError(("the nginx page did not load: " + failure).c_str());
    for (auto _ : state)
    {
        view.evaluateJavaScript("readRange()");
        // Reads with the same page script as the private scheme. A timeout gives empty text, which
        // setRate reports as an error.
        setRate(state, waitFor(view, "window.rate"));
    }
}
BENCHMARK(BM_RangeReadNginx)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
