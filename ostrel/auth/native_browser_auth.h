// One browser sign-in: a loopback server waits for the web front-end's sign-in page to call back with a
// Google credential or an e-mail sign-in link, sends the browser on to the done page and reports one
// `AuthResult`. The page API owns at most one flow and destroys it on cancel, restart and shutdown.
//
//     NativeBrowserAuth flow("https://web.example.com", [](AuthResult r) { controller.handleAuthResult(r);
//     }); kesp::Apps::openURL(flow.start());
//     // https://web.example.com/desktop-auth?nonce=<64 hex>&port=<port>&callback=get
//
// Everything runs on the message thread. A flow ends after 15 minutes with a "timeout" result; after its
// result it keeps answering repeated callbacks with the done page for 20 s, then closes its port.
#pragma once

#include "kesp/core/threads.h"
#include "kesp/http/request.h"
#include "kesp/http/server.h"
#include "ostrel/auth/records.h"
#include "quor/reflector.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ostrel
{

struct EmailLinkCallbackStarted
{
    static constexpr const char* eventName = "email_link_callback_started";
};
QUOR_RECORD(EmailLinkCallbackStarted)

struct EmailLinkCallbackEmailRequired
{
    static constexpr const char* eventName = "email_link_callback_email_required";
};
QUOR_RECORD(EmailLinkCallbackEmailRequired)

class NativeBrowserAuth
{
public:
    using ResultCallback = std::function<void(AuthResult)>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds timeout{900};
    static constexpr std::chrono::seconds linger{20};
    static constexpr std::size_t maxQueryBytes = 16384;

    // Message thread. `webBase` is scheme, host, optional port and path, without a trailing slash. Draws the
    // nonce and starts the once-a-second deadline check; the server is not bound yet.
    NativeBrowserAuth(std::string webBase, ResultCallback onResult,
                      SteadyClock clock = std::chrono::steady_clock::now);
    // Closes the port; never delivers a result, also not one already posted.
    ~NativeBrowserAuth();
    NativeBrowserAuth(const NativeBrowserAuth&) = delete;
    NativeBrowserAuth& operator=(const NativeBrowserAuth&) = delete;

    // The sign-in page's address to open, or "" when no loopback port could be bound; the "error" result
    // then follows from the message loop.
    std::string start();

    // The GET "/callback" route.
    kesp::HTTP::Response handleCallback(const kesp::HTTP::Request& request);
    // 303 to the web base's "/desktop-auth/done".
    kesp::HTTP::Response doneRedirect() const;
    // Once a second: the time-out, and the end of the linger.
    void checkDeadline();

    // The bound port; 0 before start() bound one.
    int port() const { return boundPort; }
    const std::string& nonceForTesting() const { return nonce; }

private:
    void post(AuthResult result);
    void deliver(AuthResult result);

    std::string webBase;
    std::string nonce;
    ResultCallback onResult;
    SteadyClock clock;
    kesp::HTTP::Server server;
    int boundPort = 0;
    bool finished = false;
    bool listening = false;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point lingerUntil{};
    // Posted deliveries hold it weakly: once the flow is gone they find it expired and do nothing.
    std::shared_ptr<NativeBrowserAuth*> alive;
    kesp::Threads::Timer timer;
};

namespace detail
{
// 64 lower-case hex digits of 32 bytes from getrandom(2).
std::string makeSignInNonce();
} // namespace detail

} // namespace ostrel
