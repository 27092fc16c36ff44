// The relay between the page's world and the private one, where the view's message handlers live: two
// page resources, each a function called with this view's names.
#include "kesp/webview/web_view_native_linux.h"

#include "kesp/resources/resources.h"
#include "kesp/webview/web_view_bridge.h"

#include <stdexcept>

namespace kesp::Graphics::webkit
{
namespace
{
std::string resourceCall(const std::string& name, const std::string& arguments)
{
    const auto bytes = res_embed::getResource(name, "KespWebView");
    if (bytes.isEmpty())
        throw std::runtime_error("kesp-webview: embedded " + name + " resource not found");
    // On a line of its own: the resource ends in the function's closing parenthesis.
    return std::string(bytes.asStringView()) + "\n(" + arguments + ");";
}
} // namespace

std::string preludeScript(const std::string& eventName, const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ",") + detail::quoteJsonString(name);
    return resourceCall("page-messages.js", detail::quoteJsonString(eventName) + ",[" + list + "]," +
                                                std::to_string(maxScriptMessageCharacters) + "," +
                                                std::to_string(scriptMessageHeadCharacters));
}

std::string relayScript(const std::string& eventName)
{
    return resourceCall("message-relay.js",
                        detail::quoteJsonString(eventName) + "," + detail::quoteJsonString(activationHandler));
}
} // namespace kesp::Graphics::webkit
