// A program that reports its crashes as the hub does, for the tests and benchmarks of the whole road from a
// crash to its upload. Like the hub's main it opens its log file before anything else, so the crash-handler
// process it starts (this same program) logs into the same file. Usage:
//   HUB_CRASH_PROGRAM_LOG=<log file> hub_crash_program <what>
// It starts the hub's crash-reporting session and analytics (the API base and the collection service are
// both OSTREL_API), prints "database <folder>" and then:
//   crash   faults on the message thread;
//   hang    blocks the message thread until the crash handler has written a hang report, then ends;
//   serve   keeps running, so the reports pending from earlier runs upload, until a line on standard input;
//   drain   keeps running until no report is pending any more;
//   tags    prints the session's tags ("tag <key>=<value>", in the order stored) and user ("user <id>" or
//           "no user"), then signs a user in ("user-7"), attaches it and prints the user again.
#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"
#include "kesp/core/threads.h"
#include "kesp/crash/session.h"
#include "ostrel/analytics/analytics.h"
#include "ostrel/analytics/rudderstack_backend.h"
#include "ostrel/core/api_string.h"
#include "ostrel/crash/session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

volatile int* volatile nowhere = nullptr;

// The sanitizer would report the null store itself instead of letting it fault.
[[gnu::noipa, gnu::no_sanitize("undefined")]] void crashByNullWrite()
{
    *nowhere = 42;
    asm volatile("");
}

void say(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::filesystem::path pendingFolder()
{
    return kesp::CrashReporting::session().options.databaseDirectory.getChild("pending").toStdPath();
}

bool hasPendingReport(kesp::CrashReporting::ReportKind kind)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(pendingFolder(), error))
    {
        const std::string text = kesp::Files::readFile(kesp::FilePath(entry.path() / "report.json"));
        if (!text.empty() && kesp::CrashReporting::CrashReport::fromJSON(text).kind == kind)
            return true;
    }
    return false;
}

bool isNothingPending()
{
    std::error_code error;
    return std::filesystem::is_empty(pendingFolder(), error) && !error;
}

// Silences the heartbeat the way a stuck message thread does, for as long as the handler needs to notice.
void blockUntilHangReported()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!hasPendingReport(kesp::CrashReporting::ReportKind::hang) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void printTagsAndUser()
{
    const auto& block = *kesp::CrashReporting::session().block;
    using kesp::CrashReporting::Detail::fieldText;
    for (std::uint32_t i = 0; i < block.tagCount && i < 64; ++i)
        say("tag " + std::string(fieldText(block.tags[i].key)) + "=" + std::string(fieldText(block.tags[i].value)));
    say(block.userPresent != 0 ? "user " + std::string(fieldText(block.userId)) : std::string("no user"));
}

void stopWhenNothingPending(std::chrono::steady_clock::time_point until, int& result)
{
    if (isNothingPending() || std::chrono::steady_clock::now() >= until)
    {
        result = isNothingPending() ? 0 : 1;
        kesp::Threads::stopRootMessageLoop();
        return;
    }
    kesp::Threads::callAfterDelay(std::chrono::milliseconds(20),
                                  [until, &result] { stopWhenNothingPending(until, result); });
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* log = std::getenv("HUB_CRASH_PROGRAM_LOG"))
        kesp::setLogFile(log);
    if (auto code = kesp::CrashReporting::runHandlerIfRequested(argc, argv))
        return *code;
    if (argc != 2)
        return 2;
    const std::string what = argv[1];

    std::optional<ostrel::crash_reporting::Session> crashReporting;
    std::thread waitForInput;
    int result = 0;
    kesp::Threads::runRootLoopWith(
        [&]
        {
            crashReporting.emplace();
            Zu::OwnedVector<ostrel::analytics::Backend> backends;
            backends.emplace<ostrel::analytics::RudderStackBackend>("key", ostrel::getApiString());
            ostrel::analytics::configure(std::move(backends));
            ostrel::analytics::identify(ostrel::analytics::anonymousIdentity());
            say("database " + kesp::CrashReporting::session().options.databaseDirectory.toString());

            if (what == "crash")
            {
                kesp::log("crashing on purpose");
                crashByNullWrite();
            }
            else if (what == "hang")
            {
                // From a call of the running loop, which has woken the watch already: a thread that never
                // ran counts as idle, not as hung.
                kesp::Threads::callAfterDelay(std::chrono::seconds(1),
                                              []
                                              {
                                                  blockUntilHangReported();
                                                  say("hang reported");
                                                  kesp::Threads::stopRootMessageLoop();
                                              });
            }
            else if (what == "serve")
            {
                waitForInput = std::thread(
                    []
                    {
                        char line[16];
                        (void)std::fgets(line, sizeof line, stdin);
                        kesp::Threads::callAsync([] { kesp::Threads::stopRootMessageLoop(); });
                    });
            }
            else if (what == "drain")
                stopWhenNothingPending(std::chrono::steady_clock::now() + std::chrono::minutes(10), result);
            else if (what == "tags")
            {
                printTagsAndUser();
                ostrel::analytics::Identity signedIn;
                signedIn.auth = ostrel::analytics::AuthState::signedIn;
                signedIn.tier = ostrel::analytics::UserTier::member;
                signedIn.userId = "user-7";
                ostrel::analytics::identify(signedIn);
                ostrel::crash_reporting::attachUserIdToCrashReports();
                printTagsAndUser();
                kesp::Threads::stopRootMessageLoop();
            }
            else
            {
                say("unknown");
                result = 2;
                kesp::Threads::stopRootMessageLoop();
            }
        });
    if (waitForInput.joinable())
        waitForInput.join();
    crashReporting.reset();
    // Ends without the exit handlers: a worker of the analytics service may still be finishing, and the
    // TLS library's exit handler does not wait for it.
    std::fflush(nullptr);
    ::_exit(result);
}
