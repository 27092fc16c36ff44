/*
 * Takes a browser callback through checks of size, nonce, type and fields, and turns an accepted
 * one into a result. start() adds the route, binds the port and builds the address.
 * handleCallback() answers the browser at once and hands the result to post(), which queues
 * deliver() on the message loop; checkDeadline() calls deliver() directly when the time is up.
 * deliver() alone sets `finished`, which the other paths read to tell a waiting flow from a
 * lingering one.
 */
#include "ostrel/auth/native_browser_auth.h"

#include "kesp/core/message_loop.h"
#include "ostrel/analytics/analytics.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/random.h>

namespace ostrel
{

namespace
{

// Event-loop dispatch runs the route's handler on the message thread, like the timer and the
// queued deliveries, so the flow's state needs no lock. The loopback address admits connections
// from this machine only.
kesp::HTTP::Server::Options serverOptions()
{
    kesp::HTTP::Server::Options options;
    options.dispatchMode = kesp::HTTP::Server::DispatchMode::eventLoop;
    options.bindAddress = kesp::HTTP::Server::BindAddress::loopback;
    return options;
}

kesp::HTTP::Response refusal(std::int32_t status, const std::string& text)
{
    kesp::HTTP::Response response;
    response.status = status;
    response.setBody(text, "text/plain; charset=utf-8");
    return response;
}

// A missing parameter and an empty one both give "", so callers need to test for empty only.
std::string valueOf(const std::map<std::string, std::string>& query, const std::string& name)
{
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
}

} // namespace

namespace detail
{

std::string makeSignInNonce()
{
    std::array<unsigned char, 32> bytes{};
    std::size_t filled = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked for, so drawing
    // goes on at `filled` until all 32 are there. Any other failure throws, and the constructor
    // with it, rather than leave zero bytes in the nonce.
    while (filled < bytes.size())
    {
        const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random bytes for the sign-in nonce");
        }
        filled += static_cast<std::size_t>(got);
    }
    // Eight 32-bit values, each written least significant byte first: the bytes in the order drawn.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const auto byte : bytes)
    {
        // The high half comes first: 0xA7 gives "a7".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

} // namespace detail

// Members are initialised in the order the header declares them: `clock` must be set before
// `deadline` reads it, and `timer` comes last so that its callback finds the others built. An
// empty `clockIn` falls back to the steady clock. The time-out counts from here, not from start().
NativeBrowserAuth::NativeBrowserAuth(std::string webBaseIn, ResultCallback onResultIn, SteadyClock clockIn)
    : webBase(std::move(webBaseIn)), nonce(detail::makeSignInNonce()), onResult(std::move(onResultIn)),
      clock(clockIn ? std::move(clockIn) : SteadyClock(std::chrono::steady_clock::now)),
      server(serverOptions()), deadline(clock() + timeout), alive(std::make_shared<NativeBrowserAuth*>(this)),
      timer([this] { checkDeadline(); }, 1)
{
}

NativeBrowserAuth::~NativeBrowserAuth()
{
    alive.reset();
    server.stop();
}

std::string NativeBrowserAuth::start()
{
    server.addGetRoute("/callback",
                       [this](const kesp::HTTP::Request& request) { return handleCallback(request); });
    // Port 0 lets the system pick a free port, which is read back below.
    if (!server.start(0))
    {
        // Posted, not delivered, so the caller has the empty address before `onResult` runs.
        post({"error", "", "", "", "Failed to bind native-browser-auth server"});
        return {};
    }
    boundPort = server.port();
    listening = true;
    return webBase + "/desktop-auth?nonce=" + nonce + "&port=" + std::to_string(boundPort) + "&callback=get";
}

kesp::HTTP::Response NativeBrowserAuth::handleCallback(const kesp::HTTP::Request& request)
{
    const auto question = request.url.find('?');
    const std::string_view query = question == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(request.url).substr(question + 1);
    if (query.size() > maxQueryBytes)
        return refusal(414, "Callback query too long");
    const auto parameters = kesp::HTTP::parseQueryString(query);
    // Comes before the `finished` check, so a wrong nonce is refused during the linger too. A URL
    // without a query also ends here, since its nonce reads as "".
    if (valueOf(parameters, "nonce") != nonce)
        return refusal(400, "Invalid callback");
    // Still false between an accepted callback and its queued delivery; a second callback in that
    // gap is posted as well, and deliver() drops it.
    if (finished)
        return doneRedirect();

    auto type = valueOf(parameters, "type");
    if (type.empty())
        type = "google";
    if (type == "google")
    {
        const auto credential = valueOf(parameters, "credential");
        if (credential.empty())
            return refusal(400, "Invalid callback (google: missing credential)");
        post({type, credential, "", "", ""});
        return doneRedirect();
    }
    if (type == "email-link")
    {
        // Sent before the fields are checked, so a refused e-mail callback counts as started too.
        analytics::sendEventAsync(EmailLinkCallbackStarted{});
        const auto email = valueOf(parameters, "email");
        const auto linkHref = valueOf(parameters, "linkHref");
        if (!email.empty() && !linkHref.empty())
        {
            post({type, "", email, linkHref, ""});
            return doneRedirect();
        }
        if (email.empty())
            analytics::sendEventAsync(EmailLinkCallbackEmailRequired{});
        return refusal(400, "Invalid callback (email-link: missing fields)");
    }
    return refusal(400, "Unknown callback type");
}

kesp::HTTP::Response NativeBrowserAuth::doneRedirect() const
{
    kesp::HTTP::Response response;
    response.redirect(webBase + "/desktop-auth/done", 303);
    response.setHeader("Connection", "close");
    return response;
}

void NativeBrowserAuth::checkDeadline()
{
    const auto now = clock();
    if (finished)
    {
        // `listening` lets the port be closed once only, and stays false when start() could not
        // bind.
        if (listening && now >= lingerUntil)
        {
            listening = false;
            server.stop();
        }
        return;
    }
    if (now >= deadline)
        deliver({"timeout", "", "", "", "Native browser auth timed out"});
}

void NativeBrowserAuth::post(AuthResult result)
{
    // The browser gets its redirect before the result is acted on.
    kesp::Threads::callAsync(
        [weak = std::weak_ptr<NativeBrowserAuth*>(alive), result = std::move(result)]() mutable
        {
            // The lock tells whether the flow still exists; it does not keep it alive. That is
            // enough because the flow is destroyed on this same thread.
            if (const auto flow = weak.lock())
                (*flow)->deliver(std::move(result));
        });
}

void NativeBrowserAuth::deliver(AuthResult result)
{
    // The first result wins, be it a callback's or the time-out's.
    if (finished)
        return;
    finished = true;
    lingerUntil = clock() + linger;
    if (onResult)
        onResult(std::move(result));
}

} // namespace ostrel
