/*
 * Fills the record by designated initialisers and moves the by-value key in.
 */
#include "ostrel/core/summon_chord.h"

namespace ostrel
{

SpotlightHotkeyRequest defaultSummonChord(std::string key)
{
    return {.command = true, .alt = false, .control = true, .shift = false, .key = std::move(key)};
}

} // namespace ostrel
