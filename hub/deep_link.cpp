#include "hub/deep_link.h"

#include "kesp/core/files.h"
#include "kesp/core/message_loop.h"
#include "ostrel/core/files.h"
#include "ostrel/install/process_utilities.h"

#include <exception>
#include <filesystem>
#include <vector>

namespace ostrel::deeplink
{
namespace
{

constexpr const char* desktopEntryName = "local.ostrel.hub.desktop";
// Links only wait for the start-up to finish; a flood of them before that is not worth keeping.
constexpr std::size_t pendingLimit = 64;

struct Intake
{
    std::function<void(std::string)> handler;
    std::vector<std::string> pending;
};

Intake& intake()
{
    static Intake shared;
    return shared;
}

} // namespace

void primeUrlHandling(const std::string& scheme, int argc, char** argv)
{
    const std::string prefix = scheme + ":";
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::string_view(argv[i]).starts_with(prefix))
            detail::deliverUrl(argv[i]);
}

bool registerUrlScheme(const std::string& scheme)
{
    // The program users start, which hands a link over without loading the hub when one serves.
    return detail::registerUrlScheme(scheme, Ostrel::Files::getCurrentExecutable());
}

void installUrlHandler(std::function<void(std::string)> handler)
{
    auto& state = intake();
    state.handler = std::move(handler);
    auto taken = std::move(state.pending);
    state.pending.clear();
    for (auto& url : taken)
    {
        // A handler may uninstall itself; the links after that are dropped.
        if (!state.handler)
            break;
        auto current = state.handler;
        current(url);
    }
}

namespace detail
{

void deliverUrl(std::string url)
{
    if (url.empty())
        return;
    auto& state = intake();
    if (!state.handler)
    {
        if (state.pending.size() < pendingLimit)
            state.pending.push_back(std::move(url));
        return;
    }
    kesp::Threads::callAsync(
        [url = std::move(url)]
        {
            // The handler that is installed now, not the one that was when the link came.
            if (auto current = intake().handler)
                current(url);
        });
}

bool registerUrlScheme(const std::string& scheme, const std::filesystem::path& executable)
{
    if (executable.empty())
        return false;
    const auto folder = install::desktopEntriesFolder();
    const std::string mimeType = "x-scheme-handler/" + scheme;
    try
    {
        auto program = executable;
        // Browsers hand links on through xdg-open, which runs only a program written bare: a path that
        // needs quoting is reached through a launcher of ours at a plain path when there is one.
        const auto launcher = folder.parent_path() / "ostrel" / (scheme + "-link-handler");
        if (install::execProgramNeedsQuoting(executable.string()) && !install::execProgramNeedsQuoting(launcher.string()))
        {
            kesp::Files::createDirectories(launcher.parent_path());
            kesp::Files::replaceFileAtomically(launcher, install::launcherScript(executable));
            std::filesystem::permissions(launcher, std::filesystem::perms(0755));
            program = launcher;
        }
        const std::string entry = "[Desktop Entry]\nType=Application\nName=Ostrel\nExec=" +
                                  install::desktopExecProgram(program) + " %u\nTerminal=false\nMimeType=" +
                                  mimeType + ";\n";
        kesp::Files::createDirectories(folder);
        kesp::Files::replaceFileAtomically(folder / desktopEntryName, entry);
    }
    catch (const std::exception&)
    {
        return false;
    }
    const bool indexed = install::runTool("update-desktop-database", {folder.string()}).ok;
    const bool chosen = install::runTool("xdg-mime", {"default", desktopEntryName, mimeType}).ok;
    return indexed && chosen;
}

} // namespace detail

} // namespace ostrel::deeplink
