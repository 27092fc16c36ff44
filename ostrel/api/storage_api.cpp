#include "ostrel/api/storage_api.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/strings.h"
#include "kesp/ipc/error.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ostrel
{

namespace
{

// Whether something is at the path, or the question cannot be answered: either way a file that could not
// be read must not be replaced.
bool mayExist(const kesp::FilePath& path)
{
    std::error_code error;
    const bool exists = std::filesystem::exists(std::filesystem::path(path.toString()), error);
    return exists || error;
}

void requireValidKey(const std::string& key)
{
    if (!kesp::Strings::isValidUtf8(key))
        throw std::runtime_error("storage key is not valid UTF-8");
}

} // namespace

StorageApi::StorageApi(kesp::FilePath file, cinderstore::Durability durability)
    : path(std::move(file)), durability(durability)
{
}

void StorageApi::setAsideIfOvergrown()
{
    const auto stamp = cinderstore::detail::stampFile(path);
    if (!stamp.exists || stamp.size <= cinderstore::defaultReadLimit)
        return;
    // Never onto a store set aside before: a copy restored with its time keeps the same stamp.
    const std::string base = path.toString() + ".overgrown." + std::to_string(stamp.modified);
    std::string aside = base;
    int moved = -1;
    for (int attempt = 1; attempt <= 100; ++attempt)
    {
        moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (moved == 0 || errno != EEXIST)
            break;
        aside = base + "." + std::to_string(attempt);
    }
    if (moved != 0)
        throw std::runtime_error("storage could not be read: the file is over 64 MiB");
    cache.reset();
    kesp::log("[hub] the storage file held ", stamp.size, " bytes, more than can be read; moved it aside to ",
              kesp::textForLog(aside));
    throw std::runtime_error("storage was too large to read: it was moved aside and starts empty");
}

NullableStringResponse StorageApi::get(const StorageGetRequest& request)
{
    assert(kesp::Threads::isMessageThread());
    requireValidKey(request.key);
    setAsideIfOvergrown();
    const auto& entries = loadIfChanged();
    const auto found = entries.find(request.key);
    if (found == entries.end())
        return {};
    return NullableStringResponse{true, found->second.value};
}

void StorageApi::set(const StorageSetRequest& request)
{
    requireValidKey(request.key);
    if (!kesp::Strings::isValidUtf8(request.value))
        throw std::runtime_error("storage value is not valid UTF-8");
    if (request.value.size() > maximumValueBytes)
        throw std::runtime_error("storage value is over 1 MiB");
    setAsideIfOvergrown();
    throwUnlessWritten(change(request.key, request.value));
}

void StorageApi::remove(const StorageRemoveRequest& request)
{
    requireValidKey(request.key);
    setAsideIfOvergrown();
    throwUnlessWritten(change(request.key, std::nullopt));
}

const StorageApi::Entries& StorageApi::loadIfChanged()
{
    const auto stamp = cinderstore::detail::stampFile(path);
    if (cache && stamp == cacheStamp)
        return *cache;
    Entries entries;
    if (const auto text = cinderstore::readTextFile(path))
        Quor::fromJson(Quor::Json::parseOrNull(*text), entries);
    cache = std::move(entries);
    cacheStamp = stamp;
    return *cache;
}

StorageApi::WriteOutcome StorageApi::change(const std::string& key, const std::optional<std::string>& value)
{
    assert(kesp::Threads::isMessageThread());
    if (!lockForWrite())
        return WriteOutcome::busy;
    kesp::IPC::NamedLock::Guard guard(*lock, lockTimeout);
    if (!guard.isHeld())
        return WriteOutcome::busy;

    // Always read again under the lock: the stamp's write time moves in scheduler ticks, so another
    // process's rewrite of the same size within one tick would look unchanged and be overwritten.
    const auto stamp = cinderstore::detail::stampFile(path);
    const auto text = cinderstore::readTextFile(path);
    if (!text && mayExist(path))
        return WriteOutcome::unreadable;
    Entries entries;
    if (text)
        Quor::fromJson(Quor::Json::parseOrNull(*text), entries);
    cache = std::move(entries);
    cacheStamp = stamp;

    if (value)
        (*cache)[key] = StoredValue{*value};
    else
        cache->erase(key);
    const auto saved = saveToFile(*cache, value.has_value());
    if (saved != WriteOutcome::written)
    {
        // The next read goes back to the file, which still holds the old content.
        cache.reset();
        return saved;
    }
    // Taken while the lock is held, so no other writer's version can be mistaken for this one.
    cacheStamp = cinderstore::detail::stampFile(path);
    return WriteOutcome::written;
}

StorageApi::WriteOutcome StorageApi::saveToFile(const Entries& entries, bool growing)
{
    const auto text = Quor::Json::stringify(Quor::toJson(entries), 2) + "\n";
    if (growing && text.size() > maximumFileBytes)
        return WriteOutcome::full;
    return cinderstore::writeFileAtomically(path, text, durability) ? WriteOutcome::written : WriteOutcome::failed;
}

bool StorageApi::lockForWrite()
{
    if (lock)
        return true;
    try
    {
        lock.emplace(path.toString());
        return true;
    }
    catch (const kesp::IPC::Error&)
    {
        // Tried again at the next write.
        return false;
    }
}

void StorageApi::throwUnlessWritten(WriteOutcome outcome)
{
    switch (outcome)
    {
    case WriteOutcome::written:
        return;
    case WriteOutcome::busy:
        throw std::runtime_error("storage is busy");
    case WriteOutcome::unreadable:
        throw std::runtime_error("storage could not be read");
    case WriteOutcome::full:
        throw std::runtime_error("storage is full: the file would pass 2 MiB");
    case WriteOutcome::failed:
        throw std::runtime_error("storage write failed");
    }
}

void reflectApi(Quor::ApiReflector& r, StorageApi&)
{
    r.command<&StorageApi::get>();
    r.command<&StorageApi::set>();
    r.command<&StorageApi::remove>();
}

} // namespace ostrel
