// The app hub's analytics events, one record per event: its fields are the event's properties (snake_case,
// enums by name) and `eventName` names it. Sent with ostrel::analytics::sendEvent on the message thread, or
// sendEventAsync from a worker.
//
//     ostrel::analytics::sendEvent(ostrel::ApplicationOpened{"Synth", "1.3"});
//     // "application_opened" {"app_id":"Synth","app_version":"1.3"}
#pragma once

#include "ostrel/packager/download.h"
#include "quor/reflector.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel
{

// The version before and the version after travel together here, as in the started, completed and
// failed update events, so the records of one update can be matched by the same three fields.
struct ApplicationUpdateAvailable
{
    // Being static, the name belongs to the type: it takes no part in brace initialisation and is
    // not in the QUOR_RECORD row, so it is not sent as a property.
    static constexpr const char* eventName = "application_update_available";
    std::string app_id;
    // Brace initialisation goes by position and both versions are strings, so swapping them
    // compiles without complaint.
    std::string from_version;
    std::string to_version;
};
// The row lists the fields one by one; a field added to the struct has to be added here too.
QUOR_RECORD(ApplicationUpdateAvailable, app_id, from_version, to_version)

struct ApplicationUpdateStarted
{
    static constexpr const char* eventName = "application_update_started";
    std::string app_id;
    std::string from_version;
    std::string to_version;
};
QUOR_RECORD(ApplicationUpdateStarted, app_id, from_version, to_version)

struct InstallerDownloaded
{
    static constexpr const char* eventName = "installer_downloaded";
    std::string app_id;
    std::string app_version;
};
QUOR_RECORD(InstallerDownloaded, app_id, app_version)

struct ApplicationInstalled
{
    static constexpr const char* eventName = "application_installed";
    std::string app_id;
    std::string app_version;
};
QUOR_RECORD(ApplicationInstalled, app_id, app_version)

struct ApplicationUpdateCompleted
{
    static constexpr const char* eventName = "application_update_completed";
    std::string app_id;
    std::string from_version;
    std::string to_version;
};
QUOR_RECORD(ApplicationUpdateCompleted, app_id, from_version, to_version)

struct ApplicationUpdateFailed
{
    static constexpr const char* eventName = "application_update_failed";
    std::string app_id;
    std::string from_version;
    std::string to_version;
    // Left alone, the defaults report an unknown failure that is not worth retrying, so a sender
    // must set both when it knows more.
    Ostrel::Packager::DownloadFailureKind error_kind = Ostrel::Packager::DownloadFailureKind::unknown;
    bool retryable = false;
};
QUOR_RECORD(ApplicationUpdateFailed, app_id, from_version, to_version, error_kind, retryable)

struct PluginRepairCompleted
{
    static constexpr const char* eventName = "plugin_repair_completed";
    std::string app_id;
    std::vector<std::string> plugins;
};
QUOR_RECORD(PluginRepairCompleted, app_id, plugins)

struct PluginRepairFailed
{
    static constexpr const char* eventName = "plugin_repair_failed";
    // There is no plugin list as in PluginRepairCompleted; a failure is tied to the application
    // alone.
    std::string app_id;
    Ostrel::Packager::DownloadFailureKind error_kind = Ostrel::Packager::DownloadFailureKind::unknown;
    bool retryable = false;
};
QUOR_RECORD(PluginRepairFailed, app_id, error_kind, retryable)

struct ApplicationOpened
{
    static constexpr const char* eventName = "application_opened";
    std::string app_id;
    std::string app_version;
};
QUOR_RECORD(ApplicationOpened, app_id, app_version)

struct ManualUpdateRequired
{
    static constexpr const char* eventName = "manual_update_required";
    // Both numbers start at 0, so a record sent without filling them reads as a step from 0 to 0.
    int32_t from_generation = 0;
    int32_t to_generation = 0;
};
QUOR_RECORD(ManualUpdateRequired, from_generation, to_generation)

struct ManualUpdateStarted
{
    static constexpr const char* eventName = "manual_update_started";
    int32_t from_generation = 0;
    int32_t to_generation = 0;
};
QUOR_RECORD(ManualUpdateStarted, from_generation, to_generation)

struct ManualUpdateFailed
{
    static constexpr const char* eventName = "manual_update_failed";
    int32_t from_generation = 0;
    int32_t to_generation = 0;
    // Free text, where the update and repair failures send a kind and a retry flag.
    std::string error;
};
QUOR_RECORD(ManualUpdateFailed, from_generation, to_generation, error)

struct HubChannelChanged
{
    static constexpr const char* eventName = "hub_channel_changed";
    // The channel that was in effect, not the stored text: a first switch with an empty setting
    // sends "stable".
    std::string from_channel;
    std::string to_channel;
};
QUOR_RECORD(HubChannelChanged, from_channel, to_channel)

} // namespace ostrel
