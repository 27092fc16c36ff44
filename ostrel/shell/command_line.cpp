/*
 * Turns the command line into one component pass and the pass into an exit code. Requests that
 * need no pass are answered first, and an empty result tells the caller to start the application.
 * Otherwise Apps::run calls runPass, which creates the shell and, if there is a limit, a timer;
 * their callbacks record the result in a PassOutcome and quit. Once Apps::run returns, that record
 * is evaluated in a fixed order: time-out, failure, missing components, success.
 */
#include "ostrel/shell/command_line.h"

#include "kesp/core/apps.h"
#include "kesp/core/log.h"
#include "kesp/core/threads.h"
#include "kesp/core/time.h"
#include "kesp/crash/crash_reporting.h"
#include "ostrel/core/app_identity.h"
#include "ostrel/core/apps.h"
#include "ostrel/core/files.h"
#include "ostrel/core/strings.h"

#include <cstdio>
#include <memory>

namespace Ostrel
{

namespace
{

constexpr int32_t defaultTimeoutSeconds = 30;
// The deadline is polled, so a pass can overrun its limit by about a tenth of a second.
constexpr int timerTicksPerSecond = 10;
// Room for a status or failure line with a long message.
constexpr std::size_t outsideTextLimit = 2000;

// Flushed at once, so that progress shows as it happens even when the output is a pipe.
void writeTo(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void printUsage()
{
    writeTo(stdout, "Usage: " + Files::getCurrentExecutable().filename().string() + std::string(shellUsageText));
}

// What the pass and its time-out leave for the exit code; shared by the start function and the evaluation.
struct PassOutcome
{
    // Set by success and failure alike: the pass reported an end. An exception from the shell's
    // constructor sets only the error.
    bool settled = false;
    bool timedOut = false;
    std::optional<std::string> error;
    std::unique_ptr<OstrelShell> shell;
    std::unique_ptr<kesp::Threads::Timer> timer;
};

void runPass(PassOutcome& outcome, ShellPass pass, bool headless, kesp::Time::MS timeout, HubBootstrap bootstrap)
{
    kesp::Apps::setDockIconVisible(!headless);

    ShellOptions options;
    options.manifestName = "manifest.json";
    options.manifestCategory = "OstrelManifest";
    options.pass = pass;
    options.hubBootstrap = bootstrap;
    options.scope = ShellScope::all;
    options.showLoaderAtStart = !headless;
    options.headless = headless;
    options.quitOnCancel = false;
    options.onReady = [&outcome]
    {
        outcome.settled = true;
        Apps::quit();
    };
    // The message may be empty; the optional then still holds a value, which is what marks the
    // failure.
    options.onFailed = [&outcome](const std::string& failure)
    {
        outcome.settled = true;
        outcome.error = failure;
        Apps::quit();
    };
    // The lines carry component names and messages from the manifest and its servers: no terminal escapes.
    options.onProgress = [](const std::string& line) { writeTo(stdout, kesp::textForLog(line, outsideTextLimit) + "\n"); };

    try
    {
        // A throwing constructor leaves no shell and needs no timer, so the error alone decides
        // the exit code, 2.
        outcome.shell = std::make_unique<OstrelShell>(std::move(options));
    }
    catch (const std::exception& error)
    {
        outcome.error = error.what();
        Apps::quit();
        return;
    }
    // Zero and negative limits mean waiting without end.
    if (timeout.count() < 1)
        return;
    outcome.timer = std::make_unique<kesp::Threads::Timer>(
        [&outcome, deadline = kesp::Time::Deadline(timeout)]
        {
            if (!deadline.hasPassed())
                return;
            outcome.timedOut = true;
            Apps::quit();
        },
        timerTicksPerSecond);
}

} // namespace

std::optional<int32_t> runShellCommandLine(int argc, char** argv, HubBootstrap bootstrap)
{
    if (auto code = kesp::CrashReporting::runHandlerIfRequested(argc, argv))
        return *code;

    Apps::setCommandLine(argc, argv);
    const Apps::CommandLine commandLine(Apps::getCommandLineParameters());
    // A version request counts only without a command: "open --version" belongs to the
    // application.
    if (commandLine.command.empty())
    {
        if (!commandLine.flags.contains("version"))
            return std::nullopt;
        writeTo(stdout, Apps::getVersion() + "\n");
        return 0;
    }
    if (!Strings::equalsIgnoreCase(commandLine.command, "shell"))
        return std::nullopt;
    // Comes before the conflict check, so help wins even when --ensure and --check are both given.
    if (commandLine.flags.contains("help"))
    {
        printUsage();
        return 0;
    }
    if (commandLine.flags.contains("ensure") && commandLine.flags.contains("check"))
    {
        writeTo(stderr, "shell: --ensure and --check are mutually exclusive\n\n");
        printUsage();
        return 4;
    }

    const auto seconds = Strings::parseInt(commandLine.getString("timeout"), defaultTimeoutSeconds);
    // Ensure is the default. A word after --check makes it a value instead of a flag, so "--check
    // word" also runs an ensure pass.
    const auto pass = commandLine.flags.contains("check") ? ShellPass::check : ShellPass::ensure;
    const bool headless = commandLine.getBool("headless", true);
    // Widened before multiplying: 3000000 seconds are 3000000000 ms, more than a signed 32-bit
    // integer holds.
    const kesp::Time::MS timeout{static_cast<int64_t>(seconds) * 1000};

    PassOutcome outcome;
    Apps::run([&] { runPass(outcome, pass, headless, timeout, bootstrap); }, false);

    // The timer's callback writes to the outcome, so it goes before the outcome is read.
    outcome.timer.reset();
    std::vector<std::string> missing;
    if (outcome.shell)
    {
        missing = outcome.shell->getMissingComponents();
        // A timed-out pass may still have workers running: the shell lives on until the process exits.
        (void)outcome.shell.release();
    }

    // The deadline can pass after the pass has reported but before the run ends; the reported
    // result then wins.
    if (outcome.timedOut && !outcome.settled)
    {
        writeTo(stderr, "timed out after " + std::to_string(timeout.count() / 1000) + "s\n");
        return 3;
    }
    // Tested before the missing components, since a failed pass may leave some missing and would
    // otherwise exit with 1.
    if (outcome.error)
    {
        writeTo(stderr, "error: " +
                            (outcome.error->empty() ? std::string("the component pass failed")
                                                    : kesp::textForLog(*outcome.error, outsideTextLimit)) +
                            "\n");
        return 2;
    }
    if (!missing.empty())
    {
        // Names come from the manifest and are made printable before they reach the terminal.
        for (auto& name : missing)
            name = kesp::textForLog(name);
        writeTo(stdout, "missing: " + Strings::join(missing, ", ") + "\n");
        return 1;
    }
    return 0;
}

} // namespace Ostrel
