/*
 * Carries sign-in results from the controller's callbacks to the message thread, where the state
 * they change is used. Both factories return a function that posts a task with its own copies, and
 * the task asks alive() as it runs, not when posted, so one queued before the close does nothing
 * after it.
 */
#include "hub/sign_in_wiring.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "ostrel/analytics/analytics.h"

namespace ostrel::hub
{

void publishSnapshot(const AuthSnapshot& snapshot, const SnapshotTargets& targets)
{
    targets.auth.stateChanged.raise(toAuthStateResponse(snapshot));
    if (snapshot.identity.auth != analytics::AuthState::unknown)
        analytics::identify(snapshot.identity);
    targets.manualProvider.setHandle(snapshot.handle);
    targets.marketingStore.setIdentity(snapshot.identity);
    // Fired after setIdentity, so that the fetch goes by the new identity.
    targets.marketingStore.fire(marketing::FetchTrigger::identityChanged);
    targets.appHub.setAvailableChannels(snapshot.availableChannels);
    switch (snapshot.status)
    {
    case AuthStatus::Authenticated:
    case AuthStatus::Offline:
        break;
    // Any other status lands here, Authenticating too, even when the identity is still signed in.
    default:
        targets.gate.cachedToken = {};
    }
}

AuthController::SnapshotCallback snapshotHandler(std::function<bool()> alive, SnapshotTargets targets)
{
    return [alive = std::move(alive), targets](const AuthSnapshot& snapshot)
    {
        kesp::Threads::callAsync(
            [alive, targets, snapshot]
            {
                if (alive())
                    publishSnapshot(snapshot, targets);
            });
    };
}

std::function<void(std::function<void(AuthToken)>)> freshTokenProvider(AuthController& controller,
                                                                       std::function<bool()> alive)
{
    // controller is held by reference and must outlive the returned function. When alive() is
    // false, reply is never called.
    return [&controller, alive = std::move(alive)](std::function<void(AuthToken)> reply)
    {
        controller.freshIdToken(
            [alive, reply = std::move(reply)](AuthToken token)
            {
                // The cache the reply writes is the message thread's.
                kesp::Threads::callAsync(
                    [alive, reply, token = std::move(token)]
                    {
                        if (alive())
                            reply(token);
                    });
            });
    };
}

} // namespace ostrel::hub
