// What the view may navigate to: its own schemes and WebKit's stay, a mail link goes to the system's
// handler only when the user clicked it in the trusted page, and anything else is refused.
#include "kesp/webview/web_view_native_linux.h"

#include "kesp/core/apps.h"
#include "kesp/core/log.h"
#include "kesp/core/strings.h"
#include "kesp/http/mail_link.h"

#include <set>

namespace kesp::Graphics
{
namespace webkit
{
namespace
{
bool isWebKitScheme(const std::string& scheme)
{
    static const std::set<std::string> own{"about", "blob", "data", "file", "http", "https"};
    return own.count(scheme) != 0;
}
} // namespace

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* native = static_cast<WebView::Native*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_download(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string url = textOf(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : Strings::toLowerCase(url.substr(0, colon));
    if (scheme.empty() || isWebKitScheme(scheme) || native->providers.count(scheme) ||
        native->streamingProviders.count(scheme))
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            native->allowedNavigation = url;
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Only mail links leave the view: any other scheme would hand page-chosen text to an arbitrary
    // program. And only a link of the trusted page the user has just clicked: a frame or a script of any
    // page could otherwise start the mail client at will, WebKit's gesture flag included, which a frame's
    // script inherits from the events it hears during the user's click on the page.
    if (scheme != "mailto")
        log("WebView: cancelled navigation to a " + textForLog(scheme) + ": link");
    else if (std::string ignored; !webkit_navigation_action_is_user_gesture(action) ||
                                  !native->showsTrustedPage(ignored) || !native->takeUserActivation(url))
        log("WebView: refused a mail link that is no click of the user's on the page");
    else
        Apps::openURL(HTTP::mailLinkForSystem(url));
    return TRUE;
}
} // namespace webkit

using namespace webkit;

bool WebView::Native::showsTrustedPage(std::string& expected) const
{
    const std::string url = webView ? textOf(webkit_web_view_get_uri(webView)) : std::string();
    if (url.empty())
        return false;
    const auto separator = url.find("://");
    if (separator == std::string::npos || separator == 0)
        return originPolicy.trusts({}, url == "about:blank");
    std::string_view authority = std::string_view(url).substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    // WebKit gives the address in its written form, as location.protocol and location.host read it.
    expected = url.substr(0, separator) + ":" + "//" + std::string(authority);
    const auto origin = normaliseOrigin(url);
    return origin && originPolicy.trusts(*origin, false);
}

bool WebView::Native::takeUserActivation(const std::string& url)
{
    if (!userActivation || std::chrono::steady_clock::now() - *userActivation > activationLifetime)
    {
        userActivation.reset();
        activatedLink.clear();
        return false;
    }
    // Another address uses nothing up: a frame's navigation racing the clicked link's own must not spend it.
    if (activatedLink.empty() || activatedLink != url)
        return false;
    userActivation.reset();
    activatedLink.clear();
    return true;
}
} // namespace kesp::Graphics
