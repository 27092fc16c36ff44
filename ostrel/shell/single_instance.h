// One running instance per application name and user: the instance serving the name's channel is the
// running one, and a second launch asks it to come forward instead of opening a copy. Used by the
// application runner of applications that declare a single-instance name (the hub declares none).
// Message thread only.
//
//     Ostrel::SingleInstance guard("Synth");
//     if (!guard.isTheRunningInstance() && Ostrel::surfaceRunningInstance("Synth"))
//         return quit();                       // the first one came forward
//     if (!guard.claimWhenFree(std::chrono::milliseconds(2000)))
//         log("[instance] Synth opened without the claim");
#pragma once

#include "kesp/core/time.h"

#include <memory>
#include <string>

namespace Ostrel
{

// OSTREL_SINGLE_INSTANCE read as a boolean, true when unset or empty.
bool isSingleInstanceEnforced();

// name [".session" id] ".instance" ["." OSTREL_APP_INSTANCE_SUFFIX]; nothing in it is changed or checked.
std::string instanceChannelName(const std::string& name);

// OSTREL_APP_INSTANCE_DIAL_MS as strtoll reads it; 1000 ms when unset, empty, not a number or out of range.
// 0 or less waits not at all. Read afresh at every use.
kesp::Time::MS instanceDialTimeout();

class SingleInstance
{
public:
    // Makes one claim attempt at once; a taken channel is logged ("[instance] not claiming <name>: ..."),
    // never thrown. Errors other than the channel layer's propagate.
    explicit SingleInstance(const std::string& name);
    // Releases the claim: the channel is free for the next instance.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool isTheRunningInstance() const;
    // Retries every 100 ms, pumping the message loop, until claimed or the time-out has passed; a zero
    // time-out makes no attempt.
    bool claimWhenFree(kesp::Time::MS timeout);
    // The window and reopen handler exist now: a surface request that came too early is honoured.
    void appIsReady();
    // The message of the last failed claim attempt; empty until one failed.
    const std::string& lastClaimError() const;

    struct State;

private:
    bool tryClaim();

    std::unique_ptr<State> state;
};

// The second launch: true when the running instance answered both whoIsThere and surface. Never throws;
// logs "[instance] could not surface <name>: <reason>" for a failure after connecting.
bool surfaceRunningInstance(const std::string& name);

} // namespace Ostrel
