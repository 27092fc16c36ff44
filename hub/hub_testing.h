// Shared set-up of the hub's window tests: the toolkit on the test process's private X server, WebKit
// able to start there, a stand-in default browser and no development server.
#pragma once

#include "kesp/core/strings.h"
#include "kesp/graphics/display_testing.h"
#include "kesp/resources/resources.h"
#include "kesp/testing/stand_in_browser.h"
#include "kesp/webview/web_view.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gio/gio.h>

namespace ostrel::hub::Testing
{

// The browser every test of the process shares: GIO reads its folders once.
inline kesp::Testing::StandInBrowser& browser()
{
    static kesp::Testing::StandInBrowser shared;
    return shared;
}

// Once per process, before any view is made; false without an X server.
inline bool startDesktop()
{
    static const bool started = [] {
        // The stand-in browser hides the system's data folders, where WebKit's network process finds the
        // settings schemas it cannot start without.
        const char* given = getenv("XDG_DATA_DIRS");
        const std::string dataDirs = given && *given ? given : "/usr/local/share:/usr/share";
        for (const auto& dir : kesp::Strings::split(dataDirs, ':'))
            if (std::filesystem::exists(dir + "/glib-2.0/schemas/gschemas.compiled"))
            {
                setenv("GSETTINGS_SCHEMA_DIR", (dir + "/glib-2.0/schemas").c_str(), 0);
                break;
            }
        browser();
        // The system folders come back behind the stand-in's: the user's default handlers still name the
        // stand-in, and GTK finds the MIME database it needs to read its own icons.
        setenv("XDG_DATA_DIRS", (std::string(getenv("XDG_DATA_DIRS")) + ":" + dataDirs).c_str(), 1);
        // GIO keeps the folders of its first look-up for the process's life: it looks now, at the stand-in's,
        // before a test points the XDG variables at a stage of its own whose folders go with it.
        if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme("https"))
            g_object_unref(handler);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        kesp::Graphics::setDeveloperModePredicate([] { return false; });
        return kesp::Testing::startToolkitOnPrivateDisplay();
    }();
    return started;
}

// While it lives, the window's page is the tests' own (group HubTestPage): solid bands at the top and
// bottom, white text, and a transparent middle.
class TestPage
{
  public:
    TestPage() : hubPage(res_embed::getResource("index.html", "Ostrel"))
    {
        use(res_embed::getResource("index.html", "HubTestPage"));
    }
    ~TestPage() { use(hubPage); }
    TestPage(const TestPage&) = delete;
    TestPage& operator=(const TestPage&) = delete;

  private:
    static void use(Zu::Span<> page)
    {
        res_embed::registerEntries({{page.data(), page.size(), "index.html", "Ostrel"}});
    }

    Zu::Span<> hubPage;
};

} // namespace ostrel::hub::Testing
