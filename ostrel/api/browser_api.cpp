/*
 * Answers two page commands: one hands a link to the desktop, the other reports the server
 * address. A link is first reduced to its scheme, and only a scheme on a short list goes on; mail
 * links are also rewritten before they are opened. The checks are free functions without state, so
 * they can be tested without a desktop.
 */
#include "ostrel/api/browser_api.h"

#include "kesp/core/apps.h"
#include "kesp/core/log.h"
#include "kesp/core/strings.h"
#include "kesp/http/mail_link.h"
#include "ostrel/core/api_string.h"

namespace ostrel
{

void logStub(const std::string& name)
{
    kesp::log("[FAKE NATIVE RPC] ", name,
              " is stubbed in ostrel_app_shell and is returning temporary placeholder data.");
}

void BrowserApi::openExternalUrl(const OpenExternalUrlRequest& request)
{
    logStub("openExternalUrl");
    if (!detail::isOpenableLink(request.url))
    {
        // The scheme comes from the page and can be of any length, so it is shortened for the log.
        // The page gets no error for a refused link.
        kesp::log("[hub] refused to open a link of scheme ", kesp::textForLog(detail::urlScheme(request.url)));
        return;
    }
    // A mail link keeps only the fields a mail client fills in: an attach field would make it pick up a file.
    if (kesp::Strings::toLowerCase(detail::urlScheme(request.url)) == "mailto")
        kesp::Apps::openURL(kesp::HTTP::mailLinkForSystem(request.url));
    else
        kesp::Apps::openURL(request.url);
}

ServerConfig ConfigurationApi::getServerConfig()
{
    // The address is asked for on every call and not kept here.
    return ServerConfig{getApiString()};
}

void reflectApi(Quor::ApiReflector& r, BrowserApi&)
{
    r.command<&BrowserApi::openExternalUrl>();
}

void reflectApi(Quor::ApiReflector& r, ConfigurationApi&)
{
    r.command<&ConfigurationApi::getServerConfig>();
}

namespace detail
{

// Returns a view into the argument, so it is valid only as long as that text. Letter case is kept,
// which leaves the comparison to the callers.
std::string_view urlScheme(std::string_view url)
{
    // RFC 3986: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (url.empty() || !isLetter(url.front()))
        return {};
    // The first character is already checked. "web+app:x" gives "web+app", while "https//a" stops
    // at the slash and gives nothing, as does text that ends before a colon.
    for (std::size_t i = 1; i < url.size(); ++i)
    {
        const char c = url[i];
        if (c == ':')
            return url.substr(0, i);
        if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

bool isOpenableLink(std::string_view url)
{
    const auto scheme = urlScheme(url);
    // The whole scheme has to match, so "HTTP" passes and "httpss" does not. Text without a scheme
    // matches none of the three.
    for (std::string_view allowed : {"http", "https", "mailto"})
        if (kesp::Strings::equalsIgnoreCase(scheme, allowed))
            return true;
    return false;
}

} // namespace detail

} // namespace ostrel
