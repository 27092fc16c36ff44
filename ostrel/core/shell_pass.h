// The kind of a start-up shell pass, shared by the command line, the process entry, the loader and the
// hub's command-line self-update.
#pragma once

#include <cstdint>

namespace Ostrel
{

enum class ShellPass : int32_t
{
    ensure = 0, // install what is missing or outdated
    check = 1,  // plan only: install nothing and report what is missing
};

} // namespace Ostrel
