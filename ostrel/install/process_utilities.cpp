#include "ostrel/install/process_utilities.h"

#include "kesp/core/environment.h"
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/core/processes.h"
#include "kesp/ipc/channel.h"
#include "ostrel/core/files.h"

#include <unistd.h>

#include <cctype>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace
{

// One word for /bin/sh: single quotes, each inner quote closed, escaped and reopened.
std::string shellWord(std::string_view text)
{
    std::string word = "'";
    for (char c : text)
    {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

// The program a relaunch or a launcher entry starts: a bundle's own executable, else the file itself.
fs::path launchExecutable(const fs::path& application)
{
    std::error_code error;
    if (application.extension() == ".app" && fs::is_directory(application, error))
        return application / "Contents" / "Linux" / application.stem();
    return application;
}

// A string value of a desktop entry: the escapes of the format for control characters and backslash.
std::string desktopString(std::string_view text)
{
    std::string out;
    for (char c : text)
    {
        switch (c)
        {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// One Exec argument: quoted, with the characters that are special inside quotes escaped, and '%' doubled
// so that it is not read as a field code. The result still passes through desktopString.
std::string execArgument(std::string_view text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

} // namespace

ToolResult runTool(const std::string& executable, const std::vector<std::string>& arguments)
{
    auto run = kesp::Processes::runAndCapture(executable, arguments);
    ToolResult result;
    result.ok = run.started && run.finished && run.exitCode == 0;
    result.output = run.output + run.errorOutput;
    return result;
}

bool isValidInstallName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

fs::path currentExecutablePath()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

bool openDocument(const fs::path& path)
{
    kesp::Processes::ProcessOptions options;
    options.executable = "xdg-open";
    options.arguments = {path.string()};
    options.detached = true;
    return kesp::Processes::Process(std::move(options)).wasStarted();
}

namespace detail
{

std::string relaunchCommand(int processId, const fs::path& executable, const Zu::Vector<std::string>& arguments)
{
    // Appended piece by piece: "literal" + std::string&& draws a false restrict warning from g++ 12 at -O3.
    std::string command = "while /bin/kill -0 ";
    command += std::to_string(processId);
    command += " 2>/dev/null; do /bin/sleep 0.2; done; exec ";
    command += shellWord(executable.string());
    for (const auto& argument : arguments)
    {
        command += ' ';
        command += shellWord(argument);
    }
    return command;
}

fs::path shortcutPath(const std::string& name)
{
    return desktopEntriesFolder() / ("ostrel-" + kesp::IPC::fileSafeName(name) + ".desktop");
}

} // namespace detail

void relaunchAfterExit(const fs::path& application, const Zu::Vector<std::string>& arguments)
{
    kesp::Processes::ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", detail::relaunchCommand(int(::getpid()), launchExecutable(application), arguments)};
    options.detached = true;
    if (!kesp::Processes::Process(std::move(options)).wasStarted())
        kesp::log("[install] could not spawn the relaunch waiter");
}

fs::path desktopEntriesFolder()
{
    auto data = kesp::getEnvironmentVariableOrEmpty("XDG_DATA_HOME");
    fs::path folder = !data.empty() && data.front() == '/' ? fs::path(data)
                                                           : Ostrel::Files::getUserHome() / ".local" / "share";
    return folder / "applications";
}

bool execProgramNeedsQuoting(std::string_view program)
{
    // Debian's generic xdg-open splits the Exec line at blanks and hands its first word to `which`
    // unquoted, so it runs only a program written bare; bare is safe for the characters that no reader
    // takes for syntax (bytes of UTF-8 names among them).
    if (program.empty())
        return true;
    for (char c : program)
    {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x80 || std::isalnum(byte) || std::string_view("/._-+,:@=").find(c) != std::string_view::npos;
        if (!plain)
            return true;
    }
    return false;
}

std::string desktopExecProgram(const fs::path& executable)
{
    const auto program = executable.string();
    return execProgramNeedsQuoting(program) ? desktopString(execArgument(program)) : program;
}

std::string launcherScript(const fs::path& executable)
{
    return "#!/bin/sh\nexec " + shellWord(executable.string()) + " \"$@\"\n";
}

bool installAppShortcuts(const std::string& name, const fs::path& application)
{
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + desktopString(name) +
                        "\nExec=" + desktopExecProgram(launchExecutable(application)) +
                        "\nTerminal=false\n";
    try
    {
        kesp::Files::createDirectories(detail::shortcutPath(name).parent_path());
        kesp::Files::replaceFileAtomically(detail::shortcutPath(name), entry);
        return true;
    }
    catch (const std::exception& e)
    {
        kesp::log("[install] could not write the launcher entry of ", name, ": ", e.what());
        return false;
    }
}

bool removeAppShortcuts(const std::string& name)
{
    std::error_code error;
    fs::remove(detail::shortcutPath(name), error);
    return !error;
}

} // namespace ostrel::install
