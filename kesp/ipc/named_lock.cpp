/*
 * Turns a name into one lock file and holds it through two layers: flock() against other processes
 * and a mutex-guarded flag against guards that share the descriptor. A constructor fixes the path,
 * opens the file and checks it, and the descriptor then stays open for the lock's life. A Guard
 * polls both layers until it wins or its time runs out, and undoes both when destroyed. Guards
 * keep a bare pointer to the lock's State, so a lock must outlive its guards.
 */
#include "kesp/ipc/named_lock.h"

#include "kesp/core/files.h"
#include "kesp/ipc/channel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kesp::IPC
{

namespace
{

// A file name may hold 255 bytes; longer names keep a readable start and stay apart by a hash.
constexpr size_t kFileNameLimit = 255;
constexpr size_t kReadablePrefix = 200;

uint64_t fnv1a(std::string_view bytes)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char byte : bytes)
    {
        // Without the cast a byte such as 0xE9 would be sign-extended where char is signed and
        // would change the upper hash bits.
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace

std::string lockFileName(std::string_view name)
{
    std::string safe = fileSafeName(name);
    // A safe name of 250 bytes still fits with its 5-byte suffix; 251 takes the hashed form, 200 +
    // 1 + 16 + 5 = 222 bytes.
    if (safe.size() + std::string_view(".lock").size() <= kFileNameLimit)
        return safe + ".lock";
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(name)));
    return safe.substr(0, kReadablePrefix) + "-" + hash + ".lock";
}

struct NamedLock::State
{
    std::mutex mutex;
    int64_t file = -1;
    bool held = false;
};

NamedLock::NamedLock(std::string_view name) : state_(std::make_unique<State>())
{
    if (name.empty())
        throw Error("lock name is empty");
    kesp::FilePath support = kesp::Files::getApplicationSupportDirectory();
    if (support.isEmpty())
        throw Error("cannot resolve the app data directory");
    kesp::FilePath kespFolder = support.getChild("kesp");
    std::string folder = kespFolder.getChild("Locks").toString();
    std::error_code failure;
    std::filesystem::create_directories(kespFolder.toString(), failure);
    // The folder itself is private: another user who could write there could plant a link through which
    // this process creates a file, or take a lock first to keep this user's server from its name.
    if (!failure && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        failure = std::error_code(errno, std::generic_category());
    if (failure)
        throw Error("cannot create '" + folder + "': " + failure.message());
    // mkdir() lets an existing entry pass as EEXIST, so ownership has to be settled here before a
    // file is opened inside.
    if (!checkPrivateFolder(folder, true))
        throw Error("cannot create '" + folder + "': " + std::strerror(errno));
    open(folder, name);
}

NamedLock::NamedLock(std::string_view name, const std::string& folder) : state_(std::make_unique<State>())
{
    if (name.empty())
        throw Error("lock name is empty");
    open(folder, name);
}

void NamedLock::open(const std::string& folder, std::string_view name)
{
    path_ = kesp::FilePath(folder).getChild(lockFileName(name)).toString();
    int file = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (file < 0)
        throw Error("cannot open lock file '" + path_ + "': " + std::strerror(errno));
    struct stat status
    {
    };
    // The destructor does not run when a constructor throws, so a refused descriptor is closed
    // here and reaches state_ only once it has passed.
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid())
    {
        ::close(file);
        throw Error("lock file '" + path_ + "' is not a file owned by this user");
    }
    state_->file = file;
}

NamedLock::~NamedLock()
{
    if (state_ && state_->file >= 0)
        ::close(static_cast<int>(state_->file));
}

NamedLock::NamedLock(NamedLock&&) noexcept = default;
NamedLock& NamedLock::operator=(NamedLock&& other) noexcept
{
    if (this != &other)
    {
        // Destroying State leaves its plain integer descriptor open, so it is closed before the
        // pointer is replaced.
        if (state_ && state_->file >= 0)
            ::close(static_cast<int>(state_->file));
        state_ = std::move(other.state_);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool tryFileLock(int file)
{
    for (;;)
    {
        if (::flock(file, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EWOULDBLOCK)
            return false;
        if (errno != EINTR)
            throw Error(std::string("cannot take lock: ") + std::strerror(errno));
    }
}

NamedLock::Guard::Guard(NamedLock& lock, kesp::Time::MS timeout) : state_(lock.state_.get())
{
    kesp::Time::Deadline deadline(timeout);
    for (;;)
    {
        {
            std::lock_guard hold(state_->mutex);
            // The flag comes first: flock() succeeds again on a descriptor that already has the
            // lock, so it cannot tell two guards of one object apart.
            if (!state_->held && tryFileLock(static_cast<int>(state_->file)))
            {
                state_->held = true;
                held_ = true;
                return;
            }
        }
        if (deadline.hasPassed())
            return;
        // Sleeping outside the mutex lets the holder release. A 60 ms time-out sleeps about 25, 25
        // and 10 ms.
        std::this_thread::sleep_for(std::min(deadline.remaining(), kesp::Time::MS(25)));
    }
}

NamedLock::Guard::~Guard()
{
    // A guard that did not get the lock must not unlock it for the one that did.
    if (!held_)
        return;
    std::lock_guard hold(state_->mutex);
    if (state_->held)
    {
        if (state_->file >= 0)
            ::flock(static_cast<int>(state_->file), LOCK_UN);
        state_->held = false;
    }
}

} // namespace kesp::IPC
