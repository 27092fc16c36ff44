// The page's way out of the hub and its server address: browser.openExternalUrl hands a web or mail link to
// the desktop's handler, configuration.getServerConfig answers the maker's API base. Also the log line that
// marks page commands whose native side is still a placeholder.
//
//     api.openExternalUrl({"https://ostrel.example/help"});   // the default browser opens it
//     api.openExternalUrl({"file:///usr/bin/xterm"});          // refused, with a log line
//     ConfigurationApi::getServerConfig();                      // {"serverBaseUrl": "https://..."}
//
// Message thread.
#pragma once

#include "quor/bridge.h"
#include "quor/reflector.h"

#include <string>
#include <string_view>

namespace ostrel
{

struct OpenExternalUrlRequest
{
    std::string url;
};
QUOR_RECORD(OpenExternalUrlRequest, url)

struct ServerConfig
{
    std::string serverBaseUrl;
};
QUOR_RECORD(ServerConfig, serverBaseUrl)

// Logs "[FAKE NATIVE RPC] <name> is stubbed in ostrel_app_shell and is returning temporary placeholder data.".
void logStub(const std::string& name);

class BrowserApi
{
public:
    // Logs the placeholder line, then opens only absolute http, https and mailto links (scheme in any letter
    // case): the page shows remote content, and another scheme handed to the desktop could start a program.
    // Anything else logs "[hub] refused to open a link of scheme <scheme>" and opens nothing.
    void openExternalUrl(const OpenExternalUrlRequest& request);
};

class ConfigurationApi
{
public:
    // serverBaseUrl = ostrel::getApiString().
    static ServerConfig getServerConfig();
};

void reflectApi(Quor::ApiReflector& r, BrowserApi& api);
void reflectApi(Quor::ApiReflector& r, ConfigurationApi& api);

namespace detail
{
// The scheme of an absolute URL as written, or "" when the text does not start with one.
std::string_view urlScheme(std::string_view url);
// Whether the page may hand the link to the desktop.
bool isOpenableLink(std::string_view url);
} // namespace detail

} // namespace ostrel
