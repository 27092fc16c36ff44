// The key chord that summons the hub's search window. The record is defined here, below the window API
// that takes it, so that nothing in the build order has to point upwards.
#pragma once

#include "quor/reflector.h"

#include <string>

namespace ostrel
{

struct SpotlightHotkeyRequest
{
    bool command = false;
    bool alt = false;
    bool control = false;
    bool shift = false;
    std::string key;
};
QUOR_RECORD(SpotlightHotkeyRequest, command, alt, control, shift, key)

// Command and Control with `key` (the window API's default request uses "T").
SpotlightHotkeyRequest defaultSummonChord(std::string key);

} // namespace ostrel
