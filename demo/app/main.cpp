// One of the maker's other applications, as the demo catalogue ships it: every "<Name>.app" bundle holds a
// copy of this program as Contents/Linux/<Name>. It shows its name and version, asks the hub to come
// forward, asks it for a sign-in token (showing only whether one came and when it expires) and lists the
// marketing messages the hub holds for it, refreshed whenever the hub announces a new revision.
//
//     <Name>.app/Contents/Linux/<Name> [--report]
//
// The bundle's "Contents/Info.json" names it: {"name", "displayName", "version", "bundleId"}. With
// --report it prints what it found as lines ("app", "surface", "token", "messages") and exits, without a
// window.
#include "kesp/core/files.h"
#include "kesp/core/gtk/toolkit.h"
#include "kesp/core/message_loop.h"
#include "kesp/ipc/rpc_client.h"
#include "ostrel/marketing/messages.h"
#include "ostrel/marketing/server.h"
#include "ostrel/shell/hub_link.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

// readBundleInfo fills gaps in name, displayName and bundleId; version has no fallback and may
// stay empty.
struct BundleInfo
{
    std::string name;
    std::string displayName;
    std::string version;
    std::string bundleId;
};
QUOR_RECORD(BundleInfo, name, displayName, version, bundleId)

// The request of "requestAuthToken": who asks. The hub compares the version with its catalogue and, when
// the application is behind the published build, says so beside the token under "update".
struct AccessRequest
{
    // requestToken fills the three fields by position. All are strings, so a changed order would
    // still compile and send the values under the wrong names.
    std::string appId;
    std::string appVersion;
    std::string component;
};
QUOR_RECORD(AccessRequest, appId, appVersion, component)

struct TokenReply
{
    std::string token;
    std::int64_t expiresAtUnixSeconds = 0;
};
QUOR_RECORD(TokenReply, token, expiresAtUnixSeconds)

constexpr auto connectTimeout = std::chrono::seconds(2);

// Follows the kernel's link to the running program, so the bundle is found whatever the working
// directory or argv[0]. Failure gives an empty path instead of an exception.
fs::path executablePath()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

BundleInfo readBundleInfo()
{
    const auto executable = executablePath();
    BundleInfo info;
    // Two levels up from the program: Velnik.app/Contents/Linux/Velnik gives Velnik.app/Contents,
    // where Info.json lies.
    const auto file = executable.parent_path().parent_path() / "Info.json";
    if (fs::is_regular_file(file))
        Quor::fromJsonText(kesp::Files::readFile(file), info);
    // The order matters, since the later fallbacks build on the name. Without an Info.json, a
    // program file called Velnik yields the name and display name "Velnik" and the id
    // "local.ostrel.Velnik".
    if (info.name.empty())
        info.name = executable.filename().string();
    if (info.displayName.empty())
        info.displayName = info.name;
    if (info.bundleId.empty())
        info.bundleId = "local.ostrel." + info.name;
    return info;
}

// Reports only that a token came and when it ends; the token itself never enters the returned
// text, which goes to the window or to standard output.
std::string describeToken(const Quor::Json::Value& result)
{
    TokenReply reply;
    Quor::fromJson(result, reply);
    if (reply.token.empty())
        return "no token";
    char when[64] = "";
    const std::time_t expiry = std::time_t(reply.expiresAtUnixSeconds);
    std::tm parts{};
    // If the time cannot be split into calendar parts, as with a year too large for tm, `when`
    // keeps its empty string and the text ends after "expiring".
    if (gmtime_r(&expiry, &parts))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string("a token, expiring ") + when;
}

std::string describeMessages(const Quor::Json::Value& result)
{
    ostrel::marketing::MessageSlice slice;
    Quor::fromJson(result, slice);
    if (slice.messages.empty())
        return "no messages";
    std::string text;
    for (const auto& message : slice.messages)
    {
        // The content is itself JSON text within the reply, hence this second parse. Text that
        // does not parse to an object costs only the title: the message is still listed by its id.
        const auto content = Quor::Json::parseOrNull(message.content);
        std::string title;
        if (content.isObject())
            for (const char* key : {"title", "message"})
                if (const auto* value = Quor::Json::find(content.asObject(), key); value && value->isString())
                {
                    // The first key holding a string wins, so "message" serves only when "title"
                    // is missing or not a string. An empty title also ends the search, and the id
                    // then stands alone.
                    title = value->asString();
                    break;
                }
        // An id "m1" with the title "Hi" adds "m1: Hi"; the newline goes before each entry except
        // the first, so the text has no trailing one.
        text += (text.empty() ? "" : "\n") + message.meta.id + (title.empty() ? "" : ": " + title);
    }
    return text;
}

// The application's connections and what it shows; every member runs on the message thread.
class DemoApp
{
public:
    DemoApp(BundleInfo info, std::function<void(const std::string& what, const std::string& text)> show)
        : info(std::move(info)), show(std::move(show))
    {
    }

    void surfaceHub() { show("surface", ostrel::gate_ipc::surfaceHub() ? "the hub came forward" : "no hub"); }

    // `done` runs after the answer is shown, on success and on failure alike, so a caller may
    // chain its next step on it. The handlers hold `this`, so the object has to outlive the
    // request.
    void requestToken(std::function<void()> done = [] {})
    {
        gate = std::make_unique<kesp::IPC::RpcClient>(ostrel::gate_ipc::channelName(), connectTimeout);
        gate->call("requestAuthToken", Quor::toJson(AccessRequest{info.bundleId, info.version, info.name}))
            .then([this, done](Quor::Json::Value result)
                  {
                      show("token", describeToken(result));
                      done();
                  },
                  [this, done](const std::string& error)
                  {
                      show("token", "no token (" + error + ")");
                      done();
                  });
    }

    void followMessages(std::function<void()> firstAnswer = [] {})
    {
        marketing = std::make_unique<kesp::IPC::RpcClient>(ostrel::marketing::channelName(), connectTimeout);
        // Set before the first fetch, so that a revision announced while the list is on its way
        // still leads to a refresh. These refetches pass an empty callback: `firstAnswer` belongs
        // to the first fetch only.
        marketing->setEventHandler("revisionChanged", [this](Quor::Json::Value) { fetchMessages([] {}); });
        fetchMessages(std::move(firstAnswer));
    }

private:
    // Uses `marketing`, which is null until followMessages creates it, so that has to come first.
    // The whole list is asked for each time, not just what changed.
    void fetchMessages(std::function<void()> done)
    {
        marketing->call("getMessages", Quor::Json::Value(Quor::Json::Object{{"appId", Quor::Json::Value(info.bundleId)}}))
            .then([this, done](Quor::Json::Value result)
                  {
                      show("messages", describeMessages(result));
                      done();
                  },
                  [this, done](const std::string& error)
                  {
                      show("messages", "no messages (" + error + ")");
                      done();
                  });
    }

    BundleInfo info;
    std::function<void(const std::string&, const std::string&)> show;
    std::unique_ptr<kesp::IPC::RpcClient> gate;
    std::unique_ptr<kesp::IPC::RpcClient> marketing;
};

// Chains the steps so that the lines come out as app, surface, token, messages. The last callback
// stops the loop, and as both outcomes of each request run their callback, a refusing hub ends the
// report too.
int report(const BundleInfo& info)
{
    const auto say = [](const std::string& what, const std::string& text)
    {
        std::string line = what + ": " + text;
        // A list of messages spans several lines; joined with semicolons, "m1: Hi" and "m2" become
        // "messages: m1: Hi;m2", so each item stays on one line for whoever parses it.
        for (auto& c : line)
            if (c == '\n')
                c = ';';
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    say("app", info.displayName + " " + info.version + " (" + info.bundleId + ")");
    kesp::Threads::runRootLoopWith(
        [&]
        {
            // Static, because the replies may come after this function has returned and their
            // handlers still use the object. It also lets the lambdas below name `app` without
            // capturing it.
            static std::unique_ptr<DemoApp> app;
            app = std::make_unique<DemoApp>(info, say);
            app->surfaceHub();
            app->requestToken([] { app->followMessages([] { kesp::Threads::MessageLoop::stop(); }); });
        });
    return 0;
}

GtkWidget* addLabel(GtkWidget* box, const std::string& text, const char* markup = nullptr)
{
    GtkWidget* label = gtk_label_new(nullptr);
    if (markup)
    {
        // Escapes the text before it enters the markup; a name such as "A & B" would otherwise be
        // invalid markup. The format must hold exactly one %s, for the text.
        char* escaped = g_markup_printf_escaped(markup, text.c_str());
        gtk_label_set_markup(GTK_LABEL(label), escaped);
        g_free(escaped);
    }
    else
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    return label;
}

// Keeps only the address of `action`, so the function object must live as long as the button can
// be clicked.
GtkWidget* addButton(GtkWidget* box, const char* text, std::function<void()>* action)
{
    GtkWidget* button = gtk_button_new_with_label(text);
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data)
                                                   { (*static_cast<std::function<void()>*>(data))(); }),
                     action);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    return button;
}

int showWindow(const BundleInfo& info)
{
    int status = 0;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            if (!kesp::Apps::native::ensureToolkit())
            {
                std::fprintf(stderr, "%s: no display\n", info.name.c_str());
                status = 1;
                kesp::Threads::MessageLoop::stop();
                return;
            }
            GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(window), info.displayName.c_str());
            gtk_window_set_default_size(GTK_WINDOW(window), 420, 320);
            g_signal_connect(window, "destroy", G_CALLBACK(+[] { kesp::Threads::MessageLoop::stop(); }), nullptr);
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
            gtk_container_set_border_width(GTK_CONTAINER(box), 16);
            gtk_container_add(GTK_CONTAINER(window), box);
            addLabel(box, info.displayName, "<span size='xx-large' weight='bold'>%s</span>");
            addLabel(box, "Version " + info.version + " · " + info.bundleId);
            GtkWidget* surface = addLabel(box, "");
            GtkWidget* token = addLabel(box, "");
            addLabel(box, "Messages from the hub", "<b>%s</b>");
            GtkWidget* messages = addLabel(box, "");

            static std::unique_ptr<DemoApp> app;
            // The label pointers are copied, since the locals are gone once this function has
            // returned. Anything other than "surface" and "token" lands in the messages label.
            app = std::make_unique<DemoApp>(info,
                                            [=](const std::string& what, const std::string& text)
                                            {
                                                GtkWidget* label = what == "surface" ? surface
                                                                   : what == "token" ? token
                                                                                     : messages;
                                                gtk_label_set_text(GTK_LABEL(label), text.c_str());
                                            });
            // Static, so that the addresses handed to addButton stay valid after this function has
            // returned.
            static std::function<void()> surfaceAction = [] { app->surfaceHub(); };
            static std::function<void()> tokenAction = [] { app->requestToken(); };
            addButton(box, "Show the hub", &surfaceAction);
            addButton(box, "Ask the hub for a token", &tokenAction);
            gtk_widget_show_all(window);
            app->followMessages();
            app->requestToken();
        });
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const auto info = readBundleInfo();
    // Only the first argument is looked at; anything but --report there opens the window.
    if (argc > 1 && std::string(argv[1]) == "--report")
        return report(info);
    return showWindow(info);
}
