/*
 * Writes a shell script, a desktop entry for it and a list of default applications into one
 * temporary folder, then points the XDG variables there so that links resolve to the script. The
 * script reports back only through files in that folder, which the accessors read. Making another
 * instance deletes those files and rewrites the script, so it also resets what an earlier instance
 * reports.
 */
#include "kesp/testing/stand_in_browser.h"

#include "kesp/core/environment.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kesp::Testing
{

namespace
{
const TemporaryFolder& sharedFolder()
{
    // Made on first use and kept until the process exits, so the reference each instance holds
    // stays valid.
    static const TemporaryFolder folder;
    return folder;
}
} // namespace

StandInBrowser::StandInBrowser() : StandInBrowser(std::string())
{
}

StandInBrowser::StandInBrowser(const std::string& then) : root(sharedFolder())
{
    const auto& folder = root.path();
    std::filesystem::remove(opened());
    std::filesystem::remove(folder / "environment");
    // The script appends to this file, so URLs from an earlier instance would otherwise be listed
    // again.
    std::filesystem::remove(folder / "started");
    std::filesystem::create_directories(folder / "data/applications");
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "system");

    // Written under another name first, so that opened() never shows a half-written URL.
    const auto script = folder / "open-url";
    const auto part = (folder / "opened.part").string();
    // The environment and the URL log are written before the rename, so whoever sees opened() can
    // read both. printf gets the URL as an argument, not as its format, so "%20" in it stays as it
    // is.
    std::ofstream(script) << "#!/bin/sh\nenv > '" << (folder / "environment").string() << "'\nprintf '%s\\n' \"$1\" >> '"
                          << (folder / "started").string() << "'\nprintf '%s' \"$1\" > '" << part << "'\nmv '"
                          << part << "' '" << opened().string() << "'\n" << then << "\n";
    // The desktop entry executes the script directly, which needs the execute bit.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(folder / "data/applications/kesp-stand-in.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;text/html;\n";
    std::ofstream(folder / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=kesp-stand-in.desktop\n"
           "x-scheme-handler/https=kesp-stand-in.desktop\nx-scheme-handler/mailto=kesp-stand-in.desktop\n"
           "text/html=kesp-stand-in.desktop\n";

    // The system's MIME database stays in sight (it names no handlers): without it no image loader knows a
    // PNG, and the toolkit aborts at the first icon it draws.
    if (!std::filesystem::exists(folder / "system/mime"))
    {
        const char* dataDirs = std::getenv("XDG_DATA_DIRS");
        // Read before the variable is replaced below; once the link exists, later instances skip
        // this search. Unset and empty both mean the two standard folders.
        std::istringstream dirs(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (std::filesystem::exists(dir + "/mime/mime.cache"))
            {
                std::error_code ignored;
                std::filesystem::create_directory_symlink(dir + "/mime", folder / "system/mime", ignored);
                break;
            }
    }
    setEnvironmentVariable("XDG_DATA_HOME", (folder / "data").string());
    setEnvironmentVariable("XDG_CONFIG_HOME", (folder / "config").string());
    setEnvironmentVariable("XDG_DATA_DIRS", (folder / "system").string());
}

std::string StandInBrowser::openedEnvironment() const
{
    std::ifstream in(root.path() / "environment");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> StandInBrowser::started() const
{
    // Before the first start there is no such file, and the list is empty.
    std::ifstream in(root.path() / "started");
    std::vector<std::string> urls;
    for (std::string line; std::getline(in, line);)
        urls.push_back(line);
    return urls;
}

} // namespace kesp::Testing
