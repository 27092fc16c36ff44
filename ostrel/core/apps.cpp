/*
 * Runs the product on the framework's root loop, keeps the reopen handler and command line for the
 * process, and parses arguments. The two kept values sit in function-local statics, built on first
 * use, and changes to them take no lock. setCommandLine has to come before
 * getCommandLineParameters, which otherwise returns an empty list. CommandLine parses whatever
 * list it is handed and does not read the kept one.
 */
#include "ostrel/core/apps.h"

#include "kesp/core/apps.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/environment.h"
#include "ostrel/core/strings.h"

#include <cstdlib>
#include <string_view>
#include <systemd/sd-login.h>

#include <unistd.h>

namespace Ostrel::Apps
{
namespace
{

Zu::Vector<std::string>& keptCommandLine()
{
    static Zu::Vector<std::string> arguments;
    return arguments;
}

std::function<void()>& keptReopenHandler()
{
    static std::function<void()> handler;
    return handler;
}

bool startsWithDashes(const std::string& argument)
{
    return argument.size() >= 2 && argument[0] == '-' && argument[1] == '-';
}

} // namespace

void run(std::function<void()> start, bool stopWhenStarted)
{
    kesp::Threads::runRootLoopWith(
        [start = std::move(start), stopWhenStarted]
        {
            if (start)
                start();
            // Asked for even when start is empty, so run still returns in that case.
            if (stopWhenStarted)
                kesp::Threads::stopRootMessageLoop();
        });
}

void quit()
{
    kesp::Threads::MessageLoop::requestQuit();
}

void installReopenHandler(std::function<void()> handler)
{
    keptReopenHandler() = handler;
    // Passed on as well as kept, so requestReopen and the framework's own reopen path reach the
    // same handler.
    kesp::Apps::setReopenHandler(handler);
}

bool requestReopen()
{
    auto& handler = keptReopenHandler();
    // Calling an empty std::function would throw std::bad_function_call.
    if (!handler)
        return false;
    handler();
    return true;
}

void allowForegroundFor(int) {}

int currentProcessId()
{
    return static_cast<int>(getpid());
}

std::int64_t findCurrentLoginSessionId()
{
    // Only all-digit ids name a session here: logind's "c2" style ids and a stray value give none (0).
    const auto digitsOnly = [](std::string_view text)
    { return !text.empty() && text.size() < 19 && text.find_first_not_of("0123456789") == std::string_view::npos; };
    char* session = nullptr;
    // Process id 0 means the calling process. The library allocates the text, so it is copied and
    // then freed here.
    if (sd_pid_get_session(0, &session) >= 0 && session)
    {
        const std::string id = session;
        std::free(session);
        // At most 18 digits pass, which always fit in 64 bits, so std::stoll cannot throw. An id
        // like "c2" falls through to the variable below.
        if (digitsOnly(id))
            return std::stoll(id);
    }
    const auto variable = kesp::getEnvironmentVariableOrEmpty("XDG_SESSION_ID");
    return digitsOnly(variable) ? std::stoll(variable) : 0;
}

void setCommandLine(int argc, const char* const* argv)
{
    auto& arguments = keptCommandLine();
    arguments.clear();
    // A null entry becomes an empty string, so later arguments keep their positions.
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i] ? std::string(argv[i]) : std::string());
}

Zu::Vector<std::string> getCommandLineParameters()
{
    return keptCommandLine();
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const
{
    return Strings::compareIgnoreCase(a, b) < 0;
}

CommandLine::CommandLine(const Zu::Vector<std::string>& arguments)
{
    if (arguments.empty())
        return;
    std::size_t index = 0;
    if (!startsWithDashes(arguments[0]))
    {
        command = arguments[0];
        index = 1;
    }
    for (; index < arguments.size(); ++index)
    {
        const std::string& argument = arguments[index];
        if (!startsWithDashes(argument))
            continue;
        const std::string name = argument.substr(2);
        if (const auto equals = name.find('='); equals != std::string::npos)
        {
            // operator[] keeps the key as first written when an equal one (ignoring case) exists.
            options[name.substr(0, equals)] = name.substr(equals + 1);
            continue;
        }
        // With no value after it the name is a flag: in "--a --b x", a becomes a flag and b gets
        // "x". A value that itself starts with "--" must be joined, as in "--key=--x".
        if (index + 1 >= arguments.size() || startsWithDashes(arguments[index + 1]))
        {
            flags.insert(name);
            continue;
        }
        options[name] = arguments[index + 1];
        ++index;
    }
}

bool CommandLine::getBool(const std::string& name, bool defaultValue) const
{
    if (flags.count(name) > 0)
        return true;
    // An absent option and "--name=" both give empty text here, which yields the default.
    return Strings::parseBool(getString(name), defaultValue);
}

std::string CommandLine::getString(const std::string& name) const
{
    const auto found = options.find(name);
    return found == options.end() ? std::string() : found->second;
}

} // namespace Ostrel::Apps
