// Which pages may reach native code through the web view's message handlers: the web view's own schemes,
// the listed origins, or everyone ("*"). Page messages from anywhere else are dropped and logged once
// per origin. Message thread.
//
//   OriginPolicy policy = OriginPolicy::make({"app"}, {"HTTP://Example.com:80/x"});
//   policy.accepts("app://local", false);           // true
//   policy.accepts("http://example.com", false);    // true
#pragma once

#include "zu/vector.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kesp::Graphics
{

struct OriginPolicy
{
    // Schemes lower-cased; trusted entries normalised, "*" setting allowAnyOrigin. Entries that are not
    // origins are logged ("WebView: ignoring trusted origin '<entry>', not an origin") and skipped.
    static OriginPolicy make(const Zu::Vector<std::string>& schemes, const Zu::Vector<std::string>& trustedOrigins);

    // Whether a page message from this origin text may pass. opaque: the sender is the web view's own main
    // frame showing "about:blank" with no origin of its own. A drop is logged the first time per origin.
    bool accepts(const std::string& origin, bool opaque);
    // The same answer, without a word in the log.
    bool trusts(const std::string& origin, bool opaque) const;

    bool allowAnyOrigin = false;
    Zu::Vector<std::string> localSchemes;
    Zu::Vector<std::string> origins;
    std::set<std::string> reportedOrigins;
};

// "scheme://host[:port]" lower-cased, the port kept only when it is not the scheme's default; no value
// when the text has no scheme or host or a port that is not decimal.
std::optional<std::string> normaliseOrigin(std::string_view text);

// The origin text of a sender from its parts as a page reports them; empty for an empty protocol.
std::string originFromParts(std::string_view protocol, std::string_view host, std::string_view port);

} // namespace kesp::Graphics
