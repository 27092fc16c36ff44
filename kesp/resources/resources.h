// The process-wide registry of files compiled into the executable (web page, scripts, manifest, fonts,
// application information). Generated sources register their groups before main (see
// cmake/EmbedResources.cmake); any thread then looks a resource up by name and group.
#pragma once

#include "zu/span.h"
#include "zu/vector.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace res_embed
{

// One embedded resource as its group lists it; the bytes live in the executable's read-only data.
struct Entry
{
    Entry(const void* data, std::uint64_t size, const char* name, const char* group)
        : data(static_cast<const std::uint8_t*>(data)), size(size), name(name), group(group)
    {
    }

    const std::uint8_t* data;
    std::uint64_t size;
    std::string name;
    std::string group;
};

// Registers every entry in order; a later entry of the same group and name replaces the earlier one.
void registerEntries(const Zu::Vector<Entry>& entries);

// The bytes registered for (group, name), valid for the life of the process; empty when there are none.
// A failed lookup leaves an empty slot under that name, which getResources then lists.
Zu::Span<> getResource(std::string_view name, std::string_view group);

// A copy of the group's name-to-bytes map, names in byte order; empty for an unknown group.
std::map<std::string, Zu::Span<>> getResources(std::string_view group);
inline std::map<std::string, Zu::Span<>> getResourceNames(std::string_view group)
{
    return getResources(group);
}

} // namespace res_embed
