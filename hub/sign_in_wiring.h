// What the hub does with sign-in and marketing events: each sign-in snapshot reaches the page, analytics,
// the marketing store and its provider, the catalogue's channels and the control service's token cache;
// and fresh tokens for the family's applications. The application installs these; each names the thread it
// runs on.
//
//     auto* controller = api.auth.createController(config, snapshotHandler(alive, targets));
//     gate.onAuthTokenRequested = freshTokenProvider(*controller, alive);
//
// `alive` is the application's closing flag: asked on the message thread, false once the application is
// being destroyed, so that work posted before then does nothing.
#pragma once

#include "hub/gate_api.h"
#include "ostrel/apphub/app_hub.h"
#include "ostrel/auth/auth_api.h"
#include "ostrel/auth/auth_controller.h"
#include "ostrel/marketing/manual_provider.h"
#include "ostrel/marketing/server.h"
#include "ostrel/marketing/store.h"

#include <functional>

namespace ostrel::hub
{

// Everything a snapshot reaches; all must outlive the handlers given them.
struct SnapshotTargets
{
    AuthApi& auth;
    marketing::ManualProvider& manualProvider;
    marketing::MarketingStore& marketingStore;
    AppHubApi& appHub;
    gate_ipc::GateApi& gate;
};

// Message thread. In order: auth.stateChanged to the page; analytics::identify unless the identity's
// sign-in state is unknown; the provider's handle; the store's identity; the store's sign-in fetch trigger;
// the catalogue's available channels (none when the snapshot carries none). Last, a snapshot that is not
// Authenticated or Offline empties the control service's token cache, so a token of a signed-out or
// changing account is never handed out again.
void publishSnapshot(const AuthSnapshot& snapshot, const SnapshotTargets& targets);

// The snapshot handler for AuthApi::createController: on the controller's worker it copies the snapshot
// into a task for the message thread, which publishes it while `alive()`.
AuthController::SnapshotCallback snapshotHandler(std::function<bool()> alive, SnapshotTargets targets);

// The control service's token provider: the controller's fresh token (renewed when it has 300 s or less
// left, empty when none can be had), handed to the reply on the message thread while `alive()`.
std::function<void(std::function<void(AuthToken)>)> freshTokenProvider(AuthController& controller,
                                                                       std::function<bool()> alive);

} // namespace ostrel::hub
