#include "kesp/webview/origin_policy.h"

#include "kesp/core/log.h"
#include "kesp/core/strings.h"

#include <algorithm>

namespace kesp::Graphics
{

std::optional<std::string> normaliseOrigin(std::string_view text)
{
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0 || separator + 3 >= text.size())
        return std::nullopt;
    const std::string scheme = Strings::toLowerCase(text.substr(0, separator));
    std::string_view authority = text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return std::nullopt;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::string origin = scheme + "://" + Strings::toLowerCase(host);
    // Leading zeros and overlong numbers only matter for telling the default port apart.
    const auto digits = port.find_first_not_of('0');
    const std::string_view value = digits == std::string_view::npos ? std::string_view() : port.substr(digits);
    const bool isDefault = (value == "80" && (scheme == "http" || scheme == "ws")) ||
                           (value == "443" && (scheme == "https" || scheme == "wss"));
    if (!value.empty() && !isDefault)
        origin += ":" + std::string(value);
    return origin;
}

std::string originFromParts(std::string_view protocol, std::string_view host, std::string_view port)
{
    if (protocol.empty())
        return {};
    std::string text = std::string(protocol) + "://" + std::string(host);
    if (!port.empty())
        text += ":" + std::string(port);
    return normaliseOrigin(text).value_or(Strings::toLowerCase(protocol) + "://");
}

OriginPolicy OriginPolicy::make(const Zu::Vector<std::string>& schemes, const Zu::Vector<std::string>& trustedOrigins)
{
    OriginPolicy policy;
    for (const auto& scheme : schemes)
        policy.localSchemes.push_back(Strings::toLowerCase(scheme));
    for (const auto& entry : trustedOrigins)
    {
        if (entry == "*")
        {
            policy.allowAnyOrigin = true;
            continue;
        }
        if (auto origin = normaliseOrigin(entry))
            policy.origins.push_back(std::move(*origin));
        else
            log("WebView: ignoring trusted origin '" + entry + "', not an origin");
    }
    return policy;
}

bool OriginPolicy::trusts(const std::string& origin, bool opaque) const
{
    if (allowAnyOrigin)
        return true;
    if (opaque)
        return false;
    const auto separator = origin.find("://");
    if (separator != std::string::npos && separator > 0 &&
        Zu::indexOf(localSchemes, origin.substr(0, separator)) != Zu::notFound)
        return true;
    return Zu::indexOf(origins, origin) != Zu::notFound;
}

bool OriginPolicy::accepts(const std::string& origin, bool opaque)
{
    if (trusts(origin, opaque))
        return true;
    // Bounded: a page can make up any number of origins, and each is logged once.
    if (reportedOrigins.size() < 256 && reportedOrigins.insert(origin).second)
        log("WebView: dropped page messages from " +
            (origin.empty() ? std::string("an opaque origin") : textForLog(origin)) +
            ", which is not in Options::trustedOrigins");
    return false;
}

} // namespace kesp::Graphics
