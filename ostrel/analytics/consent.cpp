/*
 * Reads and writes the consent file through one process-wide store, created on first use. A load
 * parses the file again only when its stamp differs from the cached one; a store takes the named
 * lock, replaces the file and then refreshes value and stamp together. No mutex guards the cache,
 * so calls must stay on one thread.
 */
#include "ostrel/analytics/consent.h"

#include "ostrel/analytics/app_names.h"
#include "ostrel/core/files.h"
#include "kesp/core/log.h"
#include "kesp/ipc/error.h"
#include "quor/json_reflector.h"

namespace ostrel::analytics
{

bool loadConsent()
{
    return detail::consentStore().load();
}

bool storeConsent(bool enabled)
{
    return detail::consentStore().store(enabled);
}

namespace detail
{

ConsentStore::ConsentStore(kesp::FilePath path) : file(std::move(path))
{
}

bool ConsentStore::load()
{
    // Taken before the read: a write that lands in between leaves the older stamp in the cache,
    // and the next load reads again.
    const auto stamp = cinderstore::detail::stampFile(file);
    if (cachedValue && stamp == cachedStamp)
        return *cachedValue;
    StoredConsent stored;
    if (const auto text = cinderstore::readTextFile(file))
    {
        const auto json = Quor::Json::parseOrNull(*text);
        // Only a real boolean counts; anything else leaves analytics on.
        if (json.isObject())
            if (const auto* enabled = Quor::Json::find(json.asObject(), "enabled"); enabled && enabled->isBool())
                stored.enabled = enabled->asBool();
    }
    cachedValue = stored.enabled;
    cachedStamp = stamp;
    return stored.enabled;
}

kesp::IPC::NamedLock* ConsentStore::lock()
{
    // A failed creation leaves the pointer empty, so the next call tries again.
    if (!writerLock)
    {
        try
        {
            writerLock = std::make_unique<kesp::IPC::NamedLock>(file.toString());
        }
        catch (const kesp::IPC::Error& error)
        {
            kesp::log("[analytics] cannot create the consent lock: ", error.what());
            return nullptr;
        }
    }
    return writerLock.get();
}

bool ConsentStore::store(bool enabled)
{
    auto* named = lock();
    if (named == nullptr)
        return false;
    // The guard's scope releases the lock on every return below.
    kesp::IPC::NamedLock::Guard guard(*named, lockTimeout);
    if (!guard.isHeld())
        return false;
    const auto text = Quor::Json::stringify(Quor::toJson(StoredConsent{enabled}), 2) + "\n";
    if (!cinderstore::writeFileAtomically(file, text, cinderstore::Durability::Synced))
    {
        // Drops the cached value, so the next load goes back to the file.
        cachedValue.reset();
        return false;
    }
    cachedValue = enabled;
    cachedStamp = cinderstore::detail::stampFile(file);
    return true;
}

kesp::FilePath defaultConsentFile()
{
    return jsonFileIn(kesp::FilePath(Ostrel::Files::getSharedAppDataDir()), "analytics-consent");
}

namespace
{

std::unique_ptr<ConsentStore>& storeSlot()
{
    static std::unique_ptr<ConsentStore> store;
    return store;
}

} // namespace

ConsentStore& consentStore()
{
    auto& store = storeSlot();
    if (!store)
        store = std::make_unique<ConsentStore>(defaultConsentFile());
    return *store;
}

void useConsentFileForTesting(kesp::FilePath path)
{
    // Destroys the previous store, so references obtained earlier from consentStore() must not be
    // used afterwards.
    storeSlot() = std::make_unique<ConsentStore>(std::move(path));
}

} // namespace detail

} // namespace ostrel::analytics
