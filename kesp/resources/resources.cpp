/*
 * Keeps one process-wide map from group to name to span, behind a mutex that registration and both
 * lookups hold for their whole run. The spans point at the registered bytes without owning them,
 * so those bytes must outlive the registry's users.
 */
#include "kesp/resources/resources.h"

#include <mutex>

namespace res_embed
{

namespace
{

using Group = std::map<std::string, Zu::Span<>, std::less<>>;
using Registry = std::map<std::string, Group, std::less<>>;

// Created on first use, so generated registrars running in any static-initialisation order find it.
Registry& getRegistry()
{
    static Registry registry;
    return registry;
}

std::mutex& getRegistryLock()
{
    static std::mutex lock;
    return lock;
}

// The caller must hold the registry lock. Lookups come through here too, so asking for an unknown
// group adds it, empty; the key string is built only on that miss.
Group& findOrCreateGroup(std::string_view group)
{
    auto& registry = getRegistry();
    auto found = registry.find(group);
    if (found == registry.end())
        found = registry.emplace(std::string(group), Group{}).first;
    return found->second;
}

} // namespace

void registerEntries(const Zu::Vector<Entry>& entries)
{
    std::lock_guard guard(getRegistryLock());
    for (const auto& entry : entries)
        findOrCreateGroup(entry.group)[entry.name] = Zu::Span<>(entry.data, entry.size);
}

Zu::Span<> getResource(std::string_view name, std::string_view group)
{
    std::lock_guard guard(getRegistryLock());
    auto& names = findOrCreateGroup(group);
    auto found = names.find(name);
    if (found == names.end())
        found = names.emplace(std::string(name), Zu::Span<>{}).first;
    return found->second;
}

std::map<std::string, Zu::Span<>> getResources(std::string_view group)
{
    std::lock_guard guard(getRegistryLock());
    const auto& names = findOrCreateGroup(group);
    return {names.begin(), names.end()};
}

} // namespace res_embed
