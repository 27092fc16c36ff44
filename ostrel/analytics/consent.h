// The user's analytics consent, kept across runs in "analytics-consent.json" of the product's data folder.
// The facade reads it once per run and writes every change; other processes of the same user may write
// it too, so writers take a named lock and readers notice outside changes by the file's stamp.
//
//     storeConsent(false);   // the file now reads {"enabled": false}
//     loadConsent();         // false; true when nothing (or nothing sensible) is stored
#pragma once

#include "cinderstore/cinderstore.h"
#include "kesp/core/file_path.h"
#include "kesp/core/time.h"
#include "kesp/ipc/named_lock.h"
#include "quor/reflector.h"

#include <memory>
#include <optional>

namespace ostrel::analytics
{

struct StoredConsent
{
    bool enabled = true;
};
QUOR_RECORD(StoredConsent, enabled)

// Message thread. A missing, unreadable or malformed file reads as true.
bool loadConsent();
// Message thread. True when the file was written; false when the lock could not be had within 250 ms or
// the write failed, and then the file keeps its previous content.
[[nodiscard]] bool storeConsent(bool enabled);

namespace detail
{

// The store behind loadConsent and storeConsent, for any file.
class ConsentStore
{
public:
    explicit ConsentStore(kesp::FilePath path);

    bool load();
    [[nodiscard]] bool store(bool enabled);

    const kesp::FilePath& path() const { return file; }
    // Creates the lock on first use; null when it cannot be made.
    kesp::IPC::NamedLock* lock();

    static constexpr kesp::Time::MS lockTimeout{250};

private:
    kesp::FilePath file;
    std::optional<bool> cachedValue;
    cinderstore::FileStamp cachedStamp;
    std::unique_ptr<kesp::IPC::NamedLock> writerLock;
};

// "analytics-consent.json" in the product's shared data folder.
kesp::FilePath defaultConsentFile();
// The process's store, on the consent file of the shared data folder. Message thread.
ConsentStore& consentStore();
// Tests only: the process's store moves to another file, so no test touches the user's own.
void useConsentFileForTesting(kesp::FilePath path);

} // namespace detail

} // namespace ostrel::analytics
