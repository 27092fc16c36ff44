#include "ostrel/install/service.h"

#include "kesp/core/log.h"
#include "kesp/ipc/channel.h"
#include "ostrel/core/files.h"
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

#include <chrono>
#include <cstring>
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
// Connections served at once; more wait in the listen queue rather than each costing a thread.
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
    std::string pattern = (rootFolder.parent_path() / ("." + std::string(helperLabel) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return failedToInstall();
    staging.path = pattern;
    copy = staging.path / payload.filename();
    if (!runTool("/usr/bin/cp", {"-a", "--no-dereference", "--reflink=auto", "--", payload.string(), copy.string()}).ok)
        return failedToInstall();
    const fs::path signature = payload.string() + ".minisig";
    if (fs::is_regular_file(fs::symlink_status(signature, error)))
        (void)runTool("/usr/bin/cp", {"-a", "--no-dereference", "--", signature.string(), copy.string() + ".minisig"});
    if (!normaliseOwnership(staging.path))
        return failedToInstall();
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

void serveConnection(int socket)
{
    kesp::IPC::Channel channel(socket);
    if (!acceptPeer(socket))
        return;
    std::string frame;
    if (!readRequestFrame(socket, frame, std::chrono::steady_clock::now() + requestWait))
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

    const auto team = teamIdentifierOf(payload);
    if (team.empty())
        return rejected("payload code signature verification failed");
    const auto own = ownTeamIdentifier();
    if (own.empty())
        return rejected("the install helper is unsigned");
    if (team != own)
        return rejected("payload team identifier mismatch");
    return privilegedSuccess();
}

PrivilegedResult moveIntoPlace(const fs::path& payload, const fs::path& destination)
{
    std::error_code error;
    if (destination.extension() == ".app" && !fs::is_directory(fs::symlink_status(payload, error)))
        return rejected("the payload for " + destination.filename().string() + " must be a bundle, not a file");
    fs::create_directories(destination.parent_path(), error);

    const std::string base = destination.string() + ".rollback";
    std::string rollback = base;
    for (int counter = 1; existsAtAll(rollback); ++counter)
    {
        fs::remove_all(rollback, error);
        if (!existsAtAll(rollback))
            break;
        rollback = base + "-" + std::to_string(counter);
    }

    const bool hadInstall = existsAtAll(destination);
    if (hadInstall && !Ostrel::Files::rename(destination, rollback))
        return privilegedFailure(PrivilegedFailure::failed, "failed to move the existing install aside");

    if (!Ostrel::Files::rename(payload, destination) &&
        !runTool("/usr/bin/cp", {"-a", "--no-dereference", "--reflink=auto", "--", payload.string(), destination.string()})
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

bool normaliseOwnership(const fs::path& destination)
{
    // -h and chmod's own walk leave links alone, so no change reaches outside the tree.
    const bool owner = runTool("/usr/bin/chown", {"-R", "-h", "-P", "root:root", "--", destination.string()}).ok;
    const bool mode = runTool("/usr/bin/chmod", {"-R", "go-w", "--", destination.string()}).ok;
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
    const bool accepted = peer.pid > 0 && pinnedProcessTeamIdentifier(int(peer.pid), trustedKeys()) == requirement;
    if (!accepted)
        logNotice(std::string(helperLabel) + ": rejecting pid " + std::to_string(peer.pid) +
                  " — peer fails the code-signing requirement");
    return accepted;
}

void serveInstallHelper(int listeningSocket, const std::atomic<bool>& stop)
{
    ::openlog(std::string(helperLabel).c_str(), LOG_PID | LOG_PERROR, LOG_DAEMON);
    static std::atomic<int> running{0};
    while (!stop.load())
    {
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
        if (running.load() >= connectionLimit)
        {
            ::close(connection);
            continue;
        }
        try
        {
            ++running;
            std::thread(
                [connection]
                {
                    try
                    {
                        serveConnection(connection);
                    }
                    catch (...)
                    {
                    }
                    --running;
                })
                .detach();
        }
        catch (...)
        {
            --running;
            ::close(connection);
        }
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
