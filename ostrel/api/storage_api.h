// The page's small key-value store of strings, shared by every hub process of the user and kept across
// restarts in one JSON file: {"key": {"value": "text"}, ...}, indented by two, one newline at the end.
// Reads go back to the file only when its stamp (existence, write time, size) changed; every change
// re-reads the file under an inter-process lock named by its path and replaces it whole and atomically.
//
//     ostrel::StorageApi storage(ostrel::defaultStorageFile());
//     storage.set({"theme", "dark"});
//     storage.get({"theme"});          // {"hasValue": true, "value": "dark"}
//     storage.remove({"theme"});
//
// Message thread (the cache has no lock of its own).
#pragma once

#include "cinderstore/cinderstore.h"
#include "kesp/core/file_path.h"
#include "kesp/core/time.h"
#include "kesp/ipc/named_lock.h"
#include "quor/bridge.h"
#include "quor/reflector.h"

#include <map>
#include <optional>
#include <string>

namespace ostrel
{

struct StorageGetRequest
{
    std::string key;
};
QUOR_RECORD(StorageGetRequest, key)

struct StorageSetRequest
{
    std::string key;
    std::string value;
};
QUOR_RECORD(StorageSetRequest, key, value)

struct StorageRemoveRequest
{
    std::string key;
};
QUOR_RECORD(StorageRemoveRequest, key)

struct NullableStringResponse
{
    bool hasValue = false;
    std::string value;
};
QUOR_RECORD(NullableStringResponse, hasValue, value)

struct StoredValue
{
    std::string value;
};
QUOR_RECORD(StoredValue, value)

class StorageApi
{
public:
    // Reads nothing yet. Writes go to disk with `durability`.
    explicit StorageApi(kesp::FilePath file,
                        cinderstore::Durability durability = cinderstore::Durability::Synced);

    // A missing, unreadable or unparsable file reads as an empty store. All three commands throw
    // std::runtime_error "storage key is not valid UTF-8" for such a key: it could never be found again.
    NullableStringResponse get(const StorageGetRequest& request);
    // Both throw std::runtime_error when the change is not stored, so the page hears of it: "storage is
    // busy" (the lock was not had within 250 ms), "storage could not be read" (the file exists but cannot be
    // read; it is left alone) or "storage write failed" (the old file stays). set also refuses "storage
    // value is not valid UTF-8", "storage value is over 1 MiB" and "storage is full: the file would pass
    // 2 MiB"; removing is always allowed, so a store that grew past the bound can shrink again. Unparsable
    // content is replaced. remove writes the file even when the key is absent.
    // A file over 64 MiB, too large to read, is renamed to "<file>.overgrown.<write time>" and the call
    // throws "storage was too large to read: it was moved aside and starts empty" (all three commands).
    void set(const StorageSetRequest& request);
    void remove(const StorageRemoveRequest& request);

    const kesp::FilePath& file() const { return path; }

    static constexpr kesp::Time::MS lockTimeout{250};
    // Every change reads, rewrites and flushes the whole file on the message thread: at 2 MiB that takes
    // some 20 ms, where a store left to grow took seconds for each one-byte change.
    static constexpr size_t maximumValueBytes = 1 << 20;
    static constexpr size_t maximumFileBytes = 2 << 20;

private:
    using Entries = std::map<std::string, StoredValue>;

    enum class WriteOutcome
    {
        written,
        busy,
        unreadable,
        full,
        failed,
    };

    // A file past what can be read (a store an older build let grow) is renamed beside itself, with one log
    // line, and the call that found it fails saying so; the store then starts empty. Never blocks on a peer.
    void setAsideIfOvergrown();
    // The cache, read again when the file's stamp differs from the cached one.
    const Entries& loadIfChanged();
    WriteOutcome change(const std::string& key, const std::optional<std::string>& value);
    // growing: refused as full when the text would pass the file bound.
    WriteOutcome saveToFile(const Entries& entries, bool growing);
    bool lockForWrite();
    static void throwUnlessWritten(WriteOutcome outcome);

    const kesp::FilePath path;
    const cinderstore::Durability durability;
    std::optional<Entries> cache;
    cinderstore::FileStamp cacheStamp;
    std::optional<kesp::IPC::NamedLock> lock;
};

void reflectApi(Quor::ApiReflector& r, StorageApi& api);

} // namespace ostrel
