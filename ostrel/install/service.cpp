#include "ostrel/install/service.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/ipc/channel.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/install/peer_check.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/root_folder.h"
#include "ostrel/install/signature.h"
#include "ostrel/packager/sha256/sha256.h"
#include "quor/json.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace
{

constexpr std::uint32_t requestLimit = 1024 * 1024;
constexpr auto requestWait = std::chrono::seconds(10);
// Connections served at once, each on a thread of its own.
constexpr int connectionLimit = 64;

PrivilegedResult rejected(std::string text)
{
    return privilegedFailure(PrivilegedFailure::rejected, std::move(text));
}

PrivilegedResult failedToInstall()
{
    return privilegedFailure(PrivilegedFailure::failed, "failed to install");
}

// The prefix of the private copy folders, beside each root folder.
std::string stagingPrefix()
{
    return "." + std::string(helperLabel) + "-";
}

// Tests stop the daemon at a step to change or kill what it works on: in developer mode
// OSTREL_INSTALLHELPER_PAUSE names the step ("staged": the payload copied, not yet verified; "aside": the
// earlier install moved aside, on a file system that cannot swap two names). The daemon says
// "paused <step>" on standard error and waits a moment there.
bool pausesAt(std::string_view step)
{
    if (!ostrel::developerModeEnabled() || kesp::getEnvironmentVariableOrEmpty("OSTREL_INSTALLHELPER_PAUSE") != step)
        return false;
    kesp::writeToStandardError("paused " + std::string(step) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
}

// Removes the private copy folder whatever happens to the request.
struct StagingFolder
{
    int parent = -1;
    std::string name;
    ~StagingFolder()
    {
        if (!name.empty())
            removeTree(parent, name);
    }
};

// Opens the request's payload once, without following a link: its kind, its owner and the bytes copied are
// all those of that one descriptor.
PrivilegedResult openPayload(const fs::path& payload, const RequestPeer& peer, Descriptor& source)
{
    if (!payload.is_absolute())
        return rejected("payload does not exist");
    source = Descriptor(::open(payload.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source && errno == ELOOP)
    {
        std::error_code error;
        const auto target = fs::status(payload, error);
        return rejected(fs::is_regular_file(target) || fs::is_directory(target) ? "payload is a symlink"
                                                                                : "payload does not exist");
    }
    struct stat entry{};
    // Only the connecting user's own files may be installed: root reads everything, the user may not.
    if (!source || ::fstat(source.get(), &entry) != 0 || !(S_ISREG(entry.st_mode) || S_ISDIR(entry.st_mode)) ||
        (peer.uid != 0 && (long long)entry.st_uid != peer.uid))
        return rejected("payload does not exist");
    return privilegedSuccess();
}

PrivilegedResult installRequest(const PrivilegedInstall& request, const RequestPeer& peer)
{
    if (!request.siblings.empty())
        return rejected("sibling payloads are not supported on macOS");
    if (!isValidInstallName(request.name))
        return rejected("invalid install name");
    const auto rootFolder = privilegedRootFolder(request.root);
    if (rootFolder.empty())
        return rejected("unknown install root");
    if (!onlyRootCanChange(rootFolder))
        return rejected("the install folder is not root's alone");

    const fs::path payload = request.payloadPath;
    Descriptor source;
    if (auto opened = openPayload(payload, peer, source); !opened.ok)
        return opened;

    // Every step from here on is taken relative to folders walked from "/" and checked on the way, so no
    // link or name planted by someone else can redirect it.
    const auto parent = openRootFolder(rootFolder.parent_path(), FolderCreation::create);
    const auto folder =
        parent ? openRootChild(parent.get(), rootFolder.filename().string(), FolderCreation::create) : Descriptor();
    if (!folder)
        return rejected("the install folder is not root's alone");
    StagingFolder staging{parent.get(), {}};
    const auto stage = makePrivateFolder(parent.get(), stagingPrefix(), staging.name);
    if (!stage)
        return failedToInstall();
    // The private copy, beside the root folder so that the final rename stays on one file system.
    if (!copyInto(source.get(), stage.get(), request.name))
        return failedToInstall();
    if (Descriptor signature(::open((payload.string() + ".minisig").c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        signature)
    {
        struct stat status{};
        if (::fstat(signature.get(), &status) == 0 && S_ISREG(status.st_mode))
            (void)copyInto(signature.get(), stage.get(), request.name + ".minisig");
    }
    pausesAt("staged");

    // From here on only the private copy is looked at, so what was verified is what gets installed.
    const fs::path copy = "/proc/self/fd/" + std::to_string(stage.get()) + "/" + request.name;
    if (auto verified = verifyPayload(request, copy); !verified.ok)
        return verified;
    return moveIntoPlace(stage.get(), request.name, folder.get(), request.name);
}

void logNotice(const std::string& text)
{
    ::syslog(LOG_NOTICE, "%s", text.c_str());
}

// The checks of the daemon's peers share the verdicts they reach, so a program that asks again is not
// hashed again. Never destroyed: connection threads may outlive the process's static destructors.
PeerChecker& peerChecker()
{
    static auto& checker = *new PeerChecker(trustedKeys());
    return checker;
}

// Whether the process that sent a request passes the check with a program of our team; logs a refusal.
// `holdersToo`: no other process may hold the connection.
bool passesCheck(const kesp::IPC::PeerCredentials& peer, bool holdersToo);
// The verdict of a check, as passesCheck reads it.
bool acceptedBy(const PeerCheck& check, long long pid);

// Answers one whole request frame from its sender on the connection.
void serveRequest(kesp::IPC::Channel& channel, const std::string& frame, kesp::IPC::PeerCredentials sender)
{
    // Bytes sent before the daemon asked for stamps (a client that connected to a handed socket before the
    // daemon started) carry none: then the connection's maker answers for them, as long as no other
    // process holds the connection.
    if (sender.pid <= 0)
        sender = channel.peerCredentials();
    if (!acceptSender(sender))
        return;
    const auto json = Quor::Json::parseOrNull(frame);
    if (!json.isObject())
        return;
    auto text = [&](std::string_view key) -> std::string
    {
        const auto* value = Quor::Json::find(json.asObject(), key);
        return value != nullptr && value->isString() ? value->asString() : std::string();
    };
    const auto result = handleHelperCommand(text("command"), text("payload"), {sender.uid});
    channel.sendFrame(Quor::toJsonText(result), requestWait);
}

// The connections the daemon holds. Each is first judged by the process that connected (on the checker's
// threads, senders in turn); only one that passes waits for its request, which the accept loop reads
// without blocking; only a connection whose whole request has arrived takes a serving thread: at most
// connectionLimit at once, connectionsPerUser of one user, the others in arrival order. A connection that
// sends nothing thus holds no thread and keeps no one else waiting; it is closed when its request time runs
// out. With heldLimit connections held the loop stops accepting, so further clients wait in the listen
// queue instead of being closed; only a user already holding heldPerUser is turned away at once.
class ConnectionQueue
{
public:
    ConnectionQueue() : wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void serve(int listeningSocket, const std::atomic<bool>& stop)
    {
        std::vector<pollfd> entries;
        std::vector<std::uint64_t> polled;
        while (!stop.load())
        {
            takeNews();
            dropExpired();
            startWhatFits();
            entries.clear();
            polled.clear();
            if (held.size() < heldLimit)
                entries.push_back({listeningSocket, POLLIN, 0});
            if (wakeUp.get() >= 0)
                entries.push_back({wakeUp.get(), POLLIN, 0});
            const size_t first = entries.size();
            for (auto& [id, connection] : held)
                if (connection.stage == Stage::reading && buffered < bufferedLimit)
                {
                    entries.push_back({connection.channel->socket(), POLLIN, 0});
                    polled.push_back(id);
                }
            // Without a wake-up descriptor the loop looks again every 50 ms.
            const int ready = ::poll(entries.data(), entries.size(), wakeUp.get() >= 0 ? 200 : 50);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0)
                continue;
            for (size_t i = first; i < entries.size(); ++i)
                if (entries[i].revents != 0)
                    readFrom(polled[i - first]);
            if (wakeUp.get() >= 0)
            {
                std::uint64_t count = 0;
                (void)::read(wakeUp.get(), &count, sizeof count);
            }
            if (held.size() < heldLimit && entries.front().fd == listeningSocket && entries.front().revents != 0)
                accept(listeningSocket);
        }
    }

private:
    enum class Stage
    {
        checking,
        reading,
        ready,
        serving,
    };
    struct Held
    {
        std::unique_ptr<kesp::IPC::Channel> channel;
        uid_t uid;
        std::chrono::steady_clock::time_point deadline;
        Stage stage = Stage::checking;
        // The request's header and body as far as they arrived, and who sent them.
        std::string bytes;
        kesp::IPC::PeerCredentials sender;
    };

    void accept(int listeningSocket)
    {
        const int socket = ::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
        {
            // Out of descriptors or memory: wait a moment instead of spinning; the loop itself goes on.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        auto channel = std::make_unique<kesp::IPC::Channel>(socket);
        const auto peer = channel->peerCredentials();
        // A connection whose peer cannot be told counts as one user, the most limited one.
        const auto uid = peer.uid >= 0 ? uid_t(peer.uid) : uid_t(-1);
        if (std::count_if(held.begin(), held.end(), [&](const auto& entry) { return entry.second.uid == uid; }) >=
            std::ptrdiff_t(heldPerUser))
        {
            logNotice(std::string(helperLabel) + ": closing a connection of uid " + std::to_string(uid) +
                      " — it holds " + std::to_string(heldPerUser) + " already");
            return;
        }
        const auto id = ++lastId;
        held[id] = {std::move(channel), uid, std::chrono::steady_clock::now() + requestWait, Stage::checking, {}, {}};
        const auto identity = peer.pid > 0 && peer.pid <= std::numeric_limits<int>::max()
                                  ? processIdentity(int(peer.pid))
                                  : std::nullopt;
        if (!identity)
        {
            settle(id, acceptedBy(PeerCheck{{}, "its process is not known"}, peer.pid));
            return;
        }
        peerChecker().checkLater(*identity, 0,
                                 [this, id, pid = peer.pid](const PeerCheck& check)
                                 {
                                     const bool passed = acceptedBy(check, pid);
                                     std::lock_guard lock(mutex);
                                     checked.emplace_back(id, passed);
                                     wake();
                                 });
    }

    // Loop thread: a check's verdict on a held connection.
    void settle(std::uint64_t id, bool passed)
    {
        auto it = held.find(id);
        if (it == held.end() || it->second.stage != Stage::checking)
            return;
        if (passed)
            it->second.stage = Stage::reading;
        else
            held.erase(it);
    }

    // Loop thread: verdicts and finished requests from other threads.
    void takeNews()
    {
        std::vector<std::pair<std::uint64_t, bool>> verdicts;
        std::vector<std::uint64_t> done;
        {
            std::lock_guard lock(mutex);
            verdicts.swap(checked);
            done.swap(finished);
        }
        for (const auto& [id, passed] : verdicts)
            settle(id, passed);
        for (const auto id : done)
        {
            auto it = held.find(id);
            if (it == held.end())
                continue;
            --serving;
            if (--servingPerUser[it->second.uid] == 0)
                servingPerUser.erase(it->second.uid);
            held.erase(it);
        }
    }

    // Loop thread: closes the connections whose request did not arrive in time.
    void dropExpired()
    {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(held,
                      [&](const auto& entry)
                      {
                          const auto& connection = entry.second;
                          const bool waits = connection.stage == Stage::checking || connection.stage == Stage::reading;
                          if (!waits || connection.deadline > now)
                              return false;
                          buffered -= connection.bytes.size();
                          return true;
                      });
    }

    // Loop thread: takes what arrived of a request; a close, an error or an oversized length ends it.
    void readFrom(std::uint64_t id)
    {
        auto it = held.find(id);
        if (it == held.end() || it->second.stage != Stage::reading)
            return;
        auto& connection = it->second;
        auto& bytes = connection.bytes;
        std::uint32_t length = 0;
        if (bytes.size() >= sizeof length)
            std::memcpy(&length, bytes.data(), sizeof length);
        const size_t wanted = bytes.size() < sizeof length ? sizeof length - bytes.size()
                                                           : sizeof length + length - bytes.size();
        const size_t before = bytes.size();
        bytes.resize(before + std::min<size_t>(wanted, 65536));
        std::int32_t got = 0;
        try
        {
            got = connection.channel->receive(bytes.data() + before, std::int32_t(bytes.size() - before));
        }
        catch (const std::exception&)
        {
        }
        bytes.resize(before + size_t(std::max<std::int32_t>(got, 0)));
        buffered += bytes.size() - before;
        const auto drop = [&]
        {
            buffered -= bytes.size();
            held.erase(it);
        };
        if (got <= 0)
            return drop();
        // The request is served only for a process that sent every byte of it.
        if (before == 0)
            connection.sender = connection.channel->lastSender();
        else if (connection.sender != connection.channel->lastSender())
            connection.sender = {};
        if (bytes.size() >= sizeof length)
        {
            std::memcpy(&length, bytes.data(), sizeof length);
            if (length > requestLimit)
                return drop();
            if (bytes.size() == sizeof length + length)
            {
                connection.stage = Stage::ready;
                readyInOrder.push_back(id);
            }
        }
    }

    // Loop thread: starts every whole request that has room, oldest first.
    void startWhatFits()
    {
        for (auto it = readyInOrder.begin(); it != readyInOrder.end() && serving < connectionLimit;)
        {
            auto found = held.find(*it);
            if (found == held.end())
            {
                it = readyInOrder.erase(it);
                continue;
            }
            auto& connection = found->second;
            if (servingPerUser[connection.uid] >= connectionsPerUser)
            {
                ++it;
                continue;
            }
            const auto id = *it;
            buffered -= connection.bytes.size();
            auto frame = connection.bytes.substr(sizeof(std::uint32_t));
            try
            {
                std::thread(
                    [this, id, channel = connection.channel.get(), frame = std::move(frame), sender = connection.sender]
                    {
                        try
                        {
                            serveRequest(*channel, frame, sender);
                        }
                        catch (...)
                        {
                        }
                        std::lock_guard lock(mutex);
                        finished.push_back(id);
                        wake();
                    })
                    .detach();
            }
            catch (...)
            {
                // No thread to be had now; the request waits for the next one that ends.
                buffered += connection.bytes.size();
                return;
            }
            connection.bytes.clear();
            connection.stage = Stage::serving;
            ++serving;
            ++servingPerUser[connection.uid];
            it = readyInOrder.erase(it);
        }
    }

    // Under the lock.
    void wake()
    {
        const std::uint64_t one = 1;
        if (wakeUp.get() >= 0)
            (void)::write(wakeUp.get(), &one, sizeof one);
    }

    static constexpr size_t heldLimit = 512;
    static constexpr size_t heldPerUser = 256;
    // Bytes of requests read and not yet served, all connections together.
    static constexpr size_t bufferedLimit = 64 << 20;

    const Descriptor wakeUp;
    // Loop thread only.
    std::map<std::uint64_t, Held> held;
    std::deque<std::uint64_t> readyInOrder;
    std::map<uid_t, int> servingPerUser;
    int serving = 0;
    size_t buffered = 0;
    std::uint64_t lastId = 0;
    // From the checker's and the serving threads.
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, bool>> checked;
    std::vector<std::uint64_t> finished;
};

} // namespace

PrivilegedResult handleHelperCommand(std::string_view command, std::string_view payload, const RequestPeer& peer)
{
    try
    {
        if (command != "install")
            return rejected("unknown privileged helper command");
        PrivilegedInstall request;
        Quor::fromJsonText(payload, request);
        return installRequest(request, peer);
    }
    catch (const std::exception& e)
    {
        return privilegedFailure(PrivilegedFailure::none, e.what());
    }
    catch (...)
    {
        return privilegedFailure(PrivilegedFailure::none, "unknown privileged helper error");
    }
}

PrivilegedResult verifyPayload(const PrivilegedInstall& request, const fs::path& payload, SignedIdentity* checked)
{
    std::error_code error;
    const auto status = fs::symlink_status(payload, error);
    if (fs::is_symlink(status))
        return rejected("payload is a symlink");
    if (!request.payloadSha256.empty() && !fs::is_regular_file(status))
        return rejected("a hashed payload must be a regular file");
    if (request.payloadSha256.empty() && !fs::is_directory(status))
        return rejected("payload is neither a hashed file nor a bundle");

    const auto signer = signedIdentityOf(payload, trustedKeys());
    if (!request.payloadSha256.empty())
    {
        // The signature check took the file's SHA-256 on its one read; only a file it refused is read again.
        const auto checked = signer.contents.find("");
        const auto digest =
            checked != signer.contents.end() ? checked->second : Ostrel::Packager::sha256File(payload);
        if (digest != request.payloadSha256)
            return rejected("payload hash mismatch");
    }
    if (signer.team.empty())
        return rejected("payload code signature verification failed");
    const auto own = ownTeamIdentifier();
    if (own.empty())
        return rejected("the install helper is unsigned");
    if (signer.team != own)
        return rejected("payload team identifier mismatch");
    // A payload installs only under the name it was signed for, so one product never replaces another.
    if (signer.name != request.name)
        return rejected("payload is signed for another name");
    if (checked != nullptr)
        *checked = signer;
    return privilegedSuccess();
}

PrivilegedResult moveIntoPlace(int from, const std::string& fromName, int into, const std::string& name)
{
    struct stat status{};
    const bool isFolder = ::fstatat(from, fromName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    if (fs::path(name).extension() == ".app" && !isFolder)
        return rejected("the payload for " + name + " must be a bundle, not a file");

    // Where the file system can swap two names, the new install takes the old one's place in one step: no
    // moment, and no kill, leaves the name without a whole install.
    const bool hadInstall = existsIn(into, name);
    if (hadInstall &&
        ::renameat2(from, fromName.c_str(), into, name.c_str(), RENAME_EXCHANGE) == 0)
    {
        removeTree(from, fromName);
        return privilegedSuccess();
    }

    // Otherwise (no swap on this file system, or across file systems) in two renames; a daemon killed between
    // them finds the roll-back copy when it starts again.
    const std::string base = name + ".rollback";
    std::string rollback = base;
    for (int counter = 1; existsIn(into, rollback); ++counter)
    {
        if (removeTree(into, rollback))
            break;
        rollback = base + "-" + std::to_string(counter);
    }

    if (hadInstall && ::renameat(into, name.c_str(), into, rollback.c_str()) != 0)
        return privilegedFailure(PrivilegedFailure::failed, "failed to move the existing install aside");
    if (hadInstall)
        pausesAt("aside");

    if (::renameat2(from, fromName.c_str(), into, name.c_str(), RENAME_NOREPLACE) != 0)
    {
        // Across file systems the copy is made again, by descriptors, in place.
        bool copied = false;
        if (errno == EXDEV)
        {
            Descriptor source(::openat(from, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            copied = source && copyInto(source.get(), into, name);
        }
        if (!copied)
        {
            removeTree(into, name);
            if (hadInstall)
                (void)::renameat(into, rollback.c_str(), into, name.c_str());
            return failedToInstall();
        }
    }
    removeTree(into, rollback);
    return privilegedSuccess();
}

PrivilegedResult moveIntoPlace(const fs::path& payload, const fs::path& destination)
{
    Descriptor from(::open(payload.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto into = openRootFolder(destination.parent_path(), FolderCreation::create);
    if (!from || !into)
        return failedToInstall();
    return moveIntoPlace(from.get(), payload.filename().string(), into.get(), destination.filename().string());
}

void recoverInterruptedInstalls()
{
    for (auto root : {PrivilegedRoot::applications, PrivilegedRoot::vst3, PrivilegedRoot::clap})
    {
        const auto path = privilegedRootFolder(root);
        const auto parent = openRootFolder(path.parent_path(), FolderCreation::none);
        if (!parent)
            continue;
        // Private copies of requests that never finished.
        for (const auto& name : namesIn(parent.get()))
        {
            struct stat status{};
            if (name.starts_with(stagingPrefix()) &&
                ::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
                removeTree(parent.get(), name);
        }

        // Earlier installs moved aside: the newest copy of each goes back when its name is empty.
        const auto folder = openRootChild(parent.get(), path.filename().string(), FolderCreation::none);
        if (!folder)
            continue;
        std::map<std::string, std::vector<std::pair<int, std::string>>> asides;
        for (const auto& name : namesIn(folder.get()))
        {
            const auto at = name.rfind(".rollback");
            if (at == std::string::npos || at == 0)
                continue;
            const auto counter = name.substr(at + std::strlen(".rollback"));
            if (!counter.empty() && (counter.front() != '-' || counter.size() == 1 ||
                                     counter.find_first_not_of("0123456789", 1) != std::string::npos ||
                                     counter.size() > 9))
                continue;
            asides[name.substr(0, at)].push_back({counter.empty() ? 0 : std::stoi(counter.substr(1)), name});
        }
        for (auto& [name, copies] : asides)
        {
            std::sort(copies.begin(), copies.end(), std::greater<>());
            for (const auto& [counter, aside] : copies)
            {
                if (!existsIn(folder.get(), name) &&
                    ::renameat2(folder.get(), aside.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) == 0)
                    continue;
                removeTree(folder.get(), aside);
            }
        }
    }
}

std::string peerCodeSigningRequirement(const std::string& teamIdentifier)
{
    return teamIdentifier;
}

std::string ownTeamIdentifier()
{
    static const std::string team = teamIdentifierOf(currentExecutablePath());
    return team;
}

std::string teamIdentifierOf(const fs::path& path)
{
    return teamIdentifierOf(path, trustedKeys());
}

namespace
{

bool acceptedBy(const PeerCheck& check, long long pid)
{
    const auto requirement = peerCodeSigningRequirement(ownTeamIdentifier());
    if (requirement.empty())
    {
        logNotice(std::string(helperLabel) + ": rejecting a connection — the daemon is unsigned");
        return false;
    }
    if (!check.team.empty() && check.team == requirement)
        return true;
    logNotice(std::string(helperLabel) + ": rejecting pid " + std::to_string(pid) +
              " — peer fails the code-signing requirement: " +
              (check.refusal.empty() ? "it is signed by another team" : check.refusal));
    return false;
}

bool passesCheck(const kesp::IPC::PeerCredentials& peer, bool holdersToo)
{
    if (ownTeamIdentifier().empty())
        return acceptedBy({}, peer.pid);
    const auto identity =
        peer.pid > 0 && peer.pid <= std::numeric_limits<int>::max() ? processIdentity(int(peer.pid)) : std::nullopt;
    const auto check = identity ? peerChecker().check(*identity, holdersToo ? peer.connection : 0)
                                : PeerCheck{{}, "its process is not known"};
    return acceptedBy(check, peer.pid);
}

} // namespace

bool acceptPeer(int socket)
{
    kesp::IPC::Channel view(::dup(socket));
    return passesCheck(view.peerCredentials(), false);
}

bool acceptSender(const kesp::IPC::PeerCredentials& sender)
{
    return passesCheck(sender, true);
}

void serveInstallHelper(int listeningSocket, const std::atomic<bool>& stop)
{
    // openlog keeps the pointer it is given, so the tag must outlive every later syslog call.
    static const std::string tag(helperLabel);
    ::openlog(tag.c_str(), LOG_PID | LOG_PERROR, LOG_DAEMON);
    // Shared with the connection threads, which may outlive this call and even the process's static
    // destructors, so it is never destroyed.
    static auto& queue = *new ConnectionQueue;
    // Each request's bytes carry the process that sent them, which the check judges.
    int passCredentials = 1;
    ::setsockopt(listeningSocket, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials);
    queue.serve(listeningSocket, stop);
}

int openHelperSocket()
{
    if (::sd_listen_fds(1) >= 1)
        return SD_LISTEN_FDS_START;
    const auto path = helperSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
    {
        kesp::writeToStandardError("socket path too long: " + path + "\n");
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    // Every user may connect (the peer check decides who is served); the mode is set as the socket
    // appears, so no client ever finds it closed to them. Nothing else runs yet to see the umask change.
    const auto mask = ::umask(0111);
    const bool bound = socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::listen(socket, 128) != 0)
    {
        kesp::writeToStandardError("cannot listen on " + path + ": " + std::strerror(errno) + "\n");
        if (socket >= 0)
            ::close(socket);
        return -1;
    }
    return socket;
}

} // namespace ostrel::install
