// The program users, the desktop's link handler and the update relaunch start. A launch that finds a hub
// serving its control channel hands its links (or a request to come forward) over and exits before any of
// the hub's libraries load: the toolkit, the web engine and the GPU stack take about a second to map. Any
// other launch runs the hub itself, the program beside this one, with the same arguments and environment;
// the hub makes its own check again, so a hub starting meanwhile is still found.
//
// Links only, as the desktop entry passes them ("ostrel <link>"), or no arguments at all: anything else
// is the hub's to read.
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/ipc/channel.h"
#include "quor/json.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;
using kesp::Time::MS;

// The hub program, beside this one in the build and in the bundle's Contents/Linux.
constexpr const char* hubProgramName = "ostrel-hub";
// What the hub reads to learn the program users start (for the link handler it registers), and the length
// of a session that ended in a hand-over, which it reports in the background.
constexpr const char* launcherVariable = "OSTREL_HUB_LAUNCHER";
constexpr const char* handedOverVariable = "OSTREL_HUB_HANDED_OVER_MS";

// The hub's own budgets for a call on its control channel: a second to connect, a second for the reply.
constexpr MS callTimeout{1000};
// A reply to these commands is a few dozen bytes.
constexpr uint32_t replyLimit = 65536;
// As many links as the hub queues before its forwarder runs.
constexpr size_t linkLimit = 64;

std::string channelName()
{
    const char* name = std::getenv("OSTREL_HUB_GATE_CHANNEL");
    return name && *name ? name : "local.ostrel.hub.gate";
}

std::filesystem::path ownPath()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// The links of the command line, when it holds nothing else.
std::optional<std::vector<std::string>> linksOnly(int argc, char** argv)
{
    std::vector<std::string> links;
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i] == nullptr || !std::string_view(argv[i]).starts_with("ostrel:"))
            return std::nullopt;
        if (links.size() < linkLimit)
            links.emplace_back(argv[i]);
    }
    return links;
}

// One attempt: a hub that serves takes the connection at once. Null when none does, the channel's folder
// is not ours, or its backlog is full (the hub program then waits its own turn).
std::unique_ptr<kesp::IPC::Channel> dial()
{
    try
    {
        return kesp::IPC::Channel::connect(channelName(), MS(0));
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

// Reads one frame before the deadline; a peer that sends too slowly or too much gets nothing back.
std::optional<std::string> readFrameBefore(int socket, Clock::time_point deadline)
{
    std::string bytes;
    for (;;)
    {
        if (bytes.size() >= 4)
        {
            uint32_t length = 0;
            std::memcpy(&length, bytes.data(), 4);
            if (length > replyLimit)
                return std::nullopt;
            if (bytes.size() >= 4 + size_t(length))
                return bytes.substr(4, length);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd waiting{socket, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        bytes.append(buffer, size_t(got));
        if (bytes.size() > 4 + size_t(replyLimit))
            return std::nullopt;
    }
}

// A call as the hub's client makes it (request id 1 on a fresh connection): true when the hub answered it
// without an error within the budget.
bool call(kesp::IPC::Channel& channel, const std::string& command, Quor::Json::Value payload)
{
    Quor::Json::Object request;
    request.insert_or_assign("id", 1.0);
    request.insert_or_assign("command", command);
    request.insert_or_assign("payload", std::move(payload));
    const auto deadline = Clock::now() + callTimeout;
    try
    {
        channel.sendFrame(Quor::Json::stringify(Quor::Json::Value(std::move(request))), callTimeout);
        // The hub sends nothing else on a connection of its control channel before the reply, but a frame
        // that is not the reply is passed over all the same.
        while (auto frame = readFrameBefore(channel.socket(), deadline))
        {
            const auto reply = Quor::Json::parse(*frame);
            if (!reply.isObject())
                continue;
            const auto* id = Quor::Json::find(reply.asObject(), "reply");
            if (!id || !id->isNumber() || id->asNumber() != 1.0)
                continue;
            const auto* error = Quor::Json::find(reply.asObject(), "error");
            return !(error && error->isString());
        }
    }
    catch (const std::exception&)
    {
    }
    return false;
}

// The hub itself, in the background, reports the session that ended here (a launch that opened and
// closed): it reads its consent and sends through its collector, which this program does not load. Its
// output goes nowhere, so the caller that waits for this program's output does not wait for it.
void reportSession(const std::filesystem::path& hub, long long milliseconds)
{
    const pid_t child = ::fork();
    if (child != 0)
        return;
    ::setsid();
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0)
    {
        ::dup2(nothing, 0);
        ::dup2(nothing, 1);
        ::dup2(nothing, 2);
    }
    ::setenv(handedOverVariable, std::to_string(milliseconds).c_str(), 1);
    const std::string program = hub.string();
    char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(program.c_str(), arguments);
    ::_exit(127);
}

// Hands the links over, or asks the hub to come forward when no link reached it, as a deferring hub does.
void handOver(std::unique_ptr<kesp::IPC::Channel> first, const std::vector<std::string>& links)
{
    kesp::setLogFile(
        kesp::Files::getApplicationSupportDirectory().getChild("Ostrel").getChild("hub-native.log").toString());
    kesp::log("[hub] gate channel taken — deferring to the serving hub");
    const auto connection = [&first] { return first ? std::move(first) : dial(); };
    bool forwarded = false;
    for (const auto& link : links)
    {
        Quor::Json::Object payload;
        payload.insert_or_assign("url", link);
        if (auto channel = connection(); channel && call(*channel, "openUrl", Quor::Json::Value(std::move(payload))))
            forwarded = true;
    }
    if (!forwarded)
        if (auto channel = connection())
            call(*channel, "surface", Quor::Json::Value());
}

} // namespace

int main(int argc, char** argv)
{
    const auto started = Clock::now();
    const auto self = ownPath();
    if (self.empty())
    {
        std::fprintf(stderr, "ostrel: cannot find where this program lies, nor the hub beside it\n");
        return 127;
    }
    const auto hub = self.parent_path() / hubProgramName;
    if (const auto links = linksOnly(argc, argv))
    {
        if (auto channel = dial())
        {
            // Once a hub was found this launch defers, whatever becomes of its requests, as a deferring hub does.
            try
            {
                handOver(std::move(channel), *links);
            }
            catch (const std::exception&)
            {
            }
            reportSession(hub, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
            return 0;
        }
    }
    ::setenv(launcherVariable, self.c_str(), 1);
    ::execv(hub.c_str(), argv);
    std::fprintf(stderr, "ostrel: cannot run %s: %s\n", hub.c_str(), std::strerror(errno));
    return 127;
}
