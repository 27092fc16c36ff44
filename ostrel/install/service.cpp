#include "ostrel/install/service.h"

#include "kesp/core/environment.h"
#include "kesp/core/log.h"
#include "kesp/ipc/channel.h"
#include "ostrel/core/developer_mode.h"
#include "ostrel/core/files.h"
#include "ostrel/install/peer_check.h"
#include "ostrel/install/process_utilities.h"
#include "ostrel/install/signature.h"
#include "ostrel/packager/sha256/sha256.h"
#include "quor/json.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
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

bool isFileOrFolder(const fs::path& path)
{
    std::error_code error;
    auto status = fs::status(path, error);
    return !error && (fs::is_regular_file(status) || fs::is_directory(status));
}

bool existsAtAll(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The prefix of the private copy folders, beside each root folder.
std::string stagingPrefix()
{
    return "." + std::string(helperLabel) + "-";
}

// Tests stop the daemon at a step to change or kill what it works on: in developer mode
// OSTREL_INSTALLHELPER_PAUSE names the step ("staged": the payload copied, not yet verified; "aside": the
// earlier install moved aside, which also makes the move take two renames instead of one swap). The daemon
// says "paused <step>" on standard error and waits a moment there.
bool pausesAt(std::string_view step)
{
    if (!ostrel::developerModeEnabled() || kesp::getEnvironmentVariableOrEmpty("OSTREL_INSTALLHELPER_PAUSE") != step)
        return false;
    kesp::writeToStandardError("paused " + std::string(step) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
}

bool swapsInOneStep()
{
    return !ostrel::developerModeEnabled() || kesp::getEnvironmentVariableOrEmpty("OSTREL_INSTALLHELPER_PAUSE") != "aside";
}

// A system tool run as root that dies with the daemon, so a killed daemon leaves no copy running on.
[[nodiscard]] ToolResult runRootTool(const std::string& executable, const std::vector<std::string>& arguments)
{
    std::vector<std::string> wrapped{"--pdeathsig=KILL", "--", executable};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return runTool("/usr/bin/setpriv", wrapped);
}

// Removes the private copy folder whatever happens to the request.
struct StagingFolder
{
    fs::path path;
    ~StagingFolder()
    {
        std::error_code error;
        if (!path.empty())
            fs::remove_all(path, error);
    }
};

// The request's payload copied, links kept as links, into a fresh 0700 folder of root's beside the root
// folder (so the final rename stays on one file system), with its signature when it is a file.
PrivilegedResult stagePayload(const fs::path& payload, const fs::path& rootFolder, StagingFolder& staging,
                              fs::path& copy)
{
    std::error_code error;
    fs::create_directories(rootFolder, error);
    // Checked again now that every folder exists: one made meanwhile by someone else must not be used.
    if (!onlyRootCanChange(rootFolder))
        return rejected("the install folder is not root's alone");
    std::string pattern = (rootFolder.parent_path() / (stagingPrefix() + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return failedToInstall();
    staging.path = pattern;
    copy = staging.path / payload.filename();
    if (!runRootTool("/usr/bin/cp",
                     {"-a", "-T", "--no-dereference", "--reflink=auto", "--", payload.string(), copy.string()})
             .ok)
        return failedToInstall();
    const fs::path signature = payload.string() + ".minisig";
    if (fs::is_regular_file(fs::symlink_status(signature, error)))
        (void)runRootTool("/usr/bin/cp",
                          {"-a", "-T", "--no-dereference", "--", signature.string(), copy.string() + ".minisig"});
    if (!normaliseOwnership(staging.path))
        return failedToInstall();
    pausesAt("staged");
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

    // Only the connecting user's own files may be installed: root reads everything, the user may not.
    const fs::path payload = request.payloadPath;
    struct stat entry{};
    if (!payload.is_absolute() || !isFileOrFolder(payload) || ::lstat(payload.c_str(), &entry) != 0 ||
        (peer.uid != 0 && (long long)entry.st_uid != peer.uid))
        return rejected("payload does not exist");
    if (S_ISLNK(entry.st_mode))
        return rejected("payload is a symlink");

    // From here on only the private copy is looked at, so what was verified is what gets installed.
    StagingFolder staging;
    fs::path copy;
    if (auto staged = stagePayload(payload, rootFolder, staging, copy); !staged.ok)
        return staged;
    if (auto verified = verifyPayload(request, copy); !verified.ok)
        return verified;
    return moveIntoPlace(copy, rootFolder / request.name);
}

void logNotice(const std::string& text)
{
    ::syslog(LOG_NOTICE, "%s", text.c_str());
}

// Reads one length-prefixed frame before the deadline; false on a close, an error, an oversized length or
// the deadline, so a slow or half-sent frame never holds its thread longer than the wait.
bool readRequestFrame(int socket, std::string& message, std::chrono::steady_clock::time_point deadline)
{
    auto readExactly = [&](char* into, size_t count)
    {
        while (count > 0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd entry{socket, POLLIN, 0};
            int ready = ::poll(&entry, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            auto got = ::recv(socket, into, count, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            into += got;
            count -= size_t(got);
        }
        return true;
    };
    std::uint32_t length = 0;
    if (!readExactly(reinterpret_cast<char*>(&length), sizeof length) || length > requestLimit)
        return false;
    message.assign(length, '\0');
    return readExactly(message.data(), length);
}

void serveConnection(int socket, std::chrono::steady_clock::time_point deadline)
{
    kesp::IPC::Channel channel(socket);
    if (!acceptPeer(socket))
        return;
    std::string frame;
    if (!readRequestFrame(socket, frame, deadline))
        return;
    const auto json = Quor::Json::parseOrNull(frame);
    if (!json.isObject())
        return;
    auto text = [&](std::string_view key) -> std::string
    {
        const auto* value = Quor::Json::find(json.asObject(), key);
        return value != nullptr && value->isString() ? value->asString() : std::string();
    };
    const auto credentials = channel.peerCredentials();
    const auto result = handleHelperCommand(text("command"), text("payload"), {credentials.uid});
    channel.sendFrame(Quor::toJsonText(result), requestWait);
}

// The connections the daemon has accepted: at most connectionLimit served at once, and at most
// connectionsPerUser of them for one user, so that no user can take every slot. The others wait their turn
// in arrival order, each within its request time; past the waiting limits a connection is closed at once.
class ConnectionQueue
{
public:
    // Accept loop.
    void admit(int connection)
    {
        const auto uid = uidOf(connection);
        std::lock_guard lock(mutex);
        auto& user = users[uid];
        if (waiting.size() >= waitingLimit || user.waiting >= waitingPerUser)
        {
            ::close(connection);
            return;
        }
        ++user.waiting;
        waiting.push_back({connection, uid, std::chrono::steady_clock::now() + requestWait});
        startWhatFits();
    }

    // Accept loop: closes the connections whose request time ran out while they waited.
    void dropExpired()
    {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(waiting,
                      [&](const Waiting& entry)
                      {
                          if (entry.deadline > now)
                              return false;
                          ::close(entry.connection);
                          leave(entry.uid, false);
                          return true;
                      });
    }

private:
    struct Waiting
    {
        int connection;
        uid_t uid;
        std::chrono::steady_clock::time_point deadline;
    };
    struct User
    {
        int running = 0;
        int waiting = 0;
    };

    static uid_t uidOf(int connection)
    {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // A connection whose peer cannot be told counts as one user, the most limited one.
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
            return uid_t(-1);
        return credentials.uid;
    }

    // Under the lock.
    void leave(uid_t uid, bool wasRunning)
    {
        auto& user = users[uid];
        (wasRunning ? user.running : user.waiting) -= 1;
        if (user.running == 0 && user.waiting == 0)
            users.erase(uid);
    }

    // Under the lock: starts every waiting connection that has room, oldest first.
    void startWhatFits()
    {
        for (auto it = waiting.begin(); it != waiting.end() && running < connectionLimit;)
        {
            auto& user = users[it->uid];
            if (user.running >= connectionsPerUser)
            {
                ++it;
                continue;
            }
            const auto entry = *it;
            try
            {
                std::thread([this, entry] { serve(entry); }).detach();
            }
            catch (...)
            {
                // No thread to be had now; the connection waits for the next one that ends.
                return;
            }
            it = waiting.erase(it);
            --user.waiting;
            ++user.running;
            ++running;
        }
    }

    void serve(const Waiting& entry)
    {
        try
        {
            serveConnection(entry.connection, entry.deadline);
        }
        catch (...)
        {
        }
        std::lock_guard lock(mutex);
        --running;
        leave(entry.uid, true);
        startWhatFits();
    }

    static constexpr size_t waitingLimit = 1024;
    static constexpr int waitingPerUser = 32;

    std::mutex mutex;
    std::deque<Waiting> waiting;
    std::map<uid_t, User> users;
    int running = 0;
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

PrivilegedResult verifyPayload(const PrivilegedInstall& request, const fs::path& payload)
{
    std::error_code error;
    const auto status = fs::symlink_status(payload, error);
    if (fs::is_symlink(status))
        return rejected("payload is a symlink");
    if (!request.payloadSha256.empty())
    {
        if (!fs::is_regular_file(status))
            return rejected("a hashed payload must be a regular file");
        if (Ostrel::Packager::sha256File(payload) != request.payloadSha256)
            return rejected("payload hash mismatch");
    }
    else if (!fs::is_directory(status))
        return rejected("payload is neither a hashed file nor a bundle");

    const auto signer = signedIdentityOf(payload, trustedKeys());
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
    return privilegedSuccess();
}

PrivilegedResult moveIntoPlace(const fs::path& payload, const fs::path& destination)
{
    std::error_code error;
    if (destination.extension() == ".app" && !fs::is_directory(fs::symlink_status(payload, error)))
        return rejected("the payload for " + destination.filename().string() + " must be a bundle, not a file");
    fs::create_directories(destination.parent_path(), error);

    // Where the file system can swap two names, the new install takes the old one's place in one step: no
    // moment, and no kill, leaves the name without a whole install.
    const bool hadInstall = existsAtAll(destination);
    if (hadInstall && swapsInOneStep() &&
        ::renameat2(AT_FDCWD, payload.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0)
    {
        fs::remove_all(payload, error);
        return privilegedSuccess();
    }

    // Otherwise in two renames; a daemon killed between them finds the roll-back copy when it starts again.
    const std::string base = destination.string() + ".rollback";
    std::string rollback = base;
    for (int counter = 1; existsAtAll(rollback); ++counter)
    {
        fs::remove_all(rollback, error);
        if (!existsAtAll(rollback))
            break;
        rollback = base + "-" + std::to_string(counter);
    }

    if (hadInstall && !Ostrel::Files::rename(destination, rollback))
        return privilegedFailure(PrivilegedFailure::failed, "failed to move the existing install aside");
    if (hadInstall)
        pausesAt("aside");

    if (!Ostrel::Files::rename(payload, destination) &&
        !runRootTool("/usr/bin/cp", {"-a", "-T", "--no-dereference", "--reflink=auto", "--", payload.string(),
                                     destination.string()})
             .ok)
    {
        fs::remove_all(destination, error);
        if (hadInstall)
            Ostrel::Files::rename(rollback, destination);
        return failedToInstall();
    }
    fs::remove_all(rollback, error);
    return privilegedSuccess();
}

bool onlyRootCanChange(const fs::path& folder)
{
    // Every folder on the way, as written and as resolved. A link is as safe as the folder that holds it,
    // which the walk has checked already; what lies behind it is checked on the resolved path.
    const auto safeWalk = [](const fs::path& path)
    {
        fs::path walked;
        for (const auto& part : path)
        {
            walked /= part;
            struct stat status{};
            if (::lstat(walked.c_str(), &status) != 0)
                return errno == ENOENT; // root creates the rest
            if (S_ISLNK(status.st_mode))
                continue;
            const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
            if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || othersWrite)
                return false;
        }
        return true;
    };
    std::error_code error;
    const auto resolved = fs::weakly_canonical(folder, error);
    return folder.is_absolute() && !error && safeWalk(folder) && safeWalk(resolved);
}

void recoverInterruptedInstalls()
{
    for (auto root : {PrivilegedRoot::applications, PrivilegedRoot::vst3, PrivilegedRoot::clap})
    {
        const auto folder = privilegedRootFolder(root);
        std::error_code error;
        // Private copies of requests that never finished.
        for (fs::directory_iterator it(folder.parent_path(), error), end; !error && it != end; it.increment(error))
            if (it->path().filename().string().starts_with(stagingPrefix()) &&
                fs::is_directory(it->symlink_status(error)))
                fs::remove_all(it->path(), error);

        // Earlier installs moved aside: the newest copy of each goes back when its name is empty.
        std::map<std::string, std::vector<std::pair<int, fs::path>>> asides;
        error.clear();
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        {
            const auto name = it->path().filename().string();
            const auto at = name.rfind(".rollback");
            if (at == std::string::npos || at == 0)
                continue;
            const auto counter = name.substr(at + std::strlen(".rollback"));
            if (!counter.empty() && (counter.front() != '-' || counter.size() == 1 ||
                                     counter.find_first_not_of("0123456789", 1) != std::string::npos ||
                                     counter.size() > 9))
                continue;
            asides[name.substr(0, at)].push_back({counter.empty() ? 0 : std::stoi(counter.substr(1)), it->path()});
        }
        for (auto& [name, copies] : asides)
        {
            std::sort(copies.begin(), copies.end(), std::greater<>());
            for (const auto& [counter, path] : copies)
            {
                if (!existsAtAll(folder / name) && Ostrel::Files::rename(path, folder / name))
                    continue;
                fs::remove_all(path, error);
            }
        }
    }
}

bool normaliseOwnership(const fs::path& destination)
{
    // -h and chmod's own walk leave links alone, so no change reaches outside the tree.
    const bool owner = runRootTool("/usr/bin/chown", {"-R", "-h", "-P", "root:root", "--", destination.string()}).ok;
    const bool mode = runRootTool("/usr/bin/chmod", {"-R", "go-w", "--", destination.string()}).ok;
    return owner && mode;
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

bool acceptPeer(int socket)
{
    const auto requirement = peerCodeSigningRequirement(ownTeamIdentifier());
    if (requirement.empty())
    {
        logNotice(std::string(helperLabel) + ": rejecting a connection — the daemon is unsigned");
        return false;
    }
    kesp::IPC::Channel view(::dup(socket));
    const auto peer = view.peerCredentials();
    const auto check = checkPeerProcess(int(peer.pid), trustedKeys());
    if (!check.team.empty() && check.team == requirement)
        return true;
    logNotice(std::string(helperLabel) + ": rejecting pid " + std::to_string(peer.pid) +
              " — peer fails the code-signing requirement: " +
              (check.refusal.empty() ? "it is signed by another team" : check.refusal));
    return false;
}

void serveInstallHelper(int listeningSocket, const std::atomic<bool>& stop)
{
    // openlog keeps the pointer it is given, so the tag must outlive every later syslog call.
    static const std::string tag(helperLabel);
    ::openlog(tag.c_str(), LOG_PID | LOG_PERROR, LOG_DAEMON);
    // Shared with the connection threads, which may outlive this call and even the process's static
    // destructors, so it is never destroyed.
    static auto& queue = *new ConnectionQueue;
    while (!stop.load())
    {
        queue.dropExpired();
        pollfd entry{listeningSocket, POLLIN, 0};
        int ready = ::poll(&entry, 1, 200);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        int connection = ::accept4(listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
        {
            // Out of descriptors or memory: wait a moment instead of spinning; the loop itself goes on.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        queue.admit(connection);
    }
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
