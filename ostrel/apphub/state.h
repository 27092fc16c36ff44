// The page's view of the app hub: the records appHub.getState returns, the request of the install and open
// commands, the channel records of appHub.getChannel and appHub.setChannel, and the two tests the install, sweep and open-time decision share. The page polls getState
// every 300 ms while a pass or a manual update runs and every 2 s otherwise.
//
//     ostrel::HubState state = hub.getState();
//     state.operation.phase;            // "idle", "downloading", "verifying", "extracting" or "failed"
//     Quor::toJsonText(state);          // {"hubUpdate":"idle","manualUpdate":{...},"operation":{...},...}
#pragma once

#include "ostrel/packager/catalog.h"
#include "ostrel/packager/channel.h"
#include "ostrel/packager/download.h"
#include "ostrel/packager/paths.h"
#include "quor/reflector.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel
{

struct HubProduct
{
    std::string id;
    std::string state; // "installed" or "notInstalled"
    // Installed: the marker's version; otherwise the same as availableVersion.
    std::string version;
    // Of the variant for this machine; empty, 0 and empty when none fits.
    std::string availableVersion;
    int64_t sizeBytes = 0;
    std::string publishedAt;
    // Companions of an installed app with nothing at their install folder, by display name (else name).
    std::vector<std::string> missingPlugins;
};

struct HubOperation
{
    // Empty after a pass that ended without a failure.
    std::string productId;
    std::string phase = "idle"; // "idle", "downloading", "verifying", "extracting" or "failed"
    std::string error;
    Ostrel::Packager::DownloadFailureKind errorKind = Ostrel::Packager::DownloadFailureKind::unknown;
    std::string errorHint;
    bool retryable = false;
};

enum class HubUpdatePhase : int32_t
{
    idle = 0,
    checking = 1,
    downloading = 2,
    restarting = 3,
    failed = 4,
};

struct HubManualUpdate
{
    bool required = false;
    std::string headline;
    std::string phase = "idle"; // "idle", "downloading", "launching" or "failed"
    std::string error;
};

struct HubState
{
    // One per catalogue entry of kind "app", in catalogue order.
    std::vector<HubProduct> products;
    HubOperation operation;
    HubUpdatePhase hubUpdate = HubUpdatePhase::idle;
    HubManualUpdate manualUpdate;
};

// The request of appHub.installProduct and appHub.openProduct: the name of an "app" entry.
struct HubProductRequest
{
    std::string id;
};

// The reply of appHub.getChannel: the effective channel, where it came from, and what the page may offer.
struct HubChannel
{
    // The manifest URL itself when `source` is manifestUrl.
    std::string channel;
    Ostrel::Packager::ChannelSource source = Ostrel::Packager::ChannelSource::baked;
    std::vector<std::string> options;
};

// The request of appHub.setChannel.
struct HubChannelRequest
{
    std::string channel;
};

QUOR_RECORD(HubProduct, id, state, version, availableVersion, sizeBytes, publishedAt, missingPlugins)
QUOR_RECORD(HubOperation, productId, phase, error, errorKind, errorHint, retryable)
QUOR_RECORD(HubManualUpdate, required, headline, phase, error)
QUOR_RECORD(HubState, products, operation, hubUpdate, manualUpdate)
QUOR_RECORD(HubProductRequest, id)
QUOR_RECORD(HubChannel, channel, source, options)
QUOR_RECORD(HubChannelRequest, channel)

// The one test of whether a product pass runs: exactly "downloading", "verifying" or "extracting".
bool isRunningPhase(std::string_view phase);

// A companion with a published version for the target and nothing (no folder, no file) at its install
// folder. Reads the disk; never throws.
bool isComponentMissing(const Ostrel::Packager::Paths& paths, const Ostrel::Packager::ComponentInfo& component,
                        const Ostrel::Packager::Target& target);

} // namespace ostrel
