/*
 * Looks up one named line in the process's /proc status text for each query and turns its figure
 * into bytes.
 */
#include "kesp/testing/memory.h"

#include <fstream>
#include <malloc.h>
#include <string>
#include <string_view>

namespace kesp::Testing
{
namespace
{

std::size_t statusFigure(std::string_view name)
{
    std::ifstream status("/proc/self/status");
    // "VmRSS:   2048 kB" gives 2048 * 1024 = 2097152: stoul skips the blanks and stops at the
    // unit.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name))
            return std::stoul(line.substr(name.size())) * 1024;
    return 0;
}

} // namespace

std::size_t residentBytes()
{
    return statusFigure("VmRSS:");
}

std::size_t virtualBytes()
{
    return statusFigure("VmSize:");
}

std::size_t peakResidentBytes()
{
    return statusFigure("VmHWM:");
}

void resetPeakMemory()
{
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace kesp::Testing
