// Helpers of the crash reporter's tests: running the crashing test program, reading what its handler
// wrote, and asking the system's tools (addr2line, lldb) about the results.
#pragma once

#include "kesp/core/files.h"
#include "kesp/crash/report_database.h"
#include "kesp/testing/temporary_folder.h"

#include <string>
#include <vector>

namespace kesp::CrashReporting::Testing
{
using kesp::Testing::TemporaryFolder;

// Runs the test program on the database with the arguments after it; returns its exit status, or 128 +
// the signal that ended it. Standard output lines go to `output` when given.
int runCrashProgram(const FilePath& database, const std::vector<std::string>& arguments,
                    std::vector<std::string>* output = nullptr, const std::vector<std::string>& environment = {});
// The ASAN_OPTIONS entry a crashing program needs, so the crash reporter, not the sanitizer, owns the fatal
// signals.
std::string crashSanitizerOptions();
// The same for any program that runs the test program, which then gets the same environment.
int runProgram(const std::vector<std::string>& argv, std::vector<std::string>* output = nullptr,
               const std::vector<std::string>& environment = {});

// The pending reports once at least `count` exist with a report.json (the handler may still be writing
// when the program has died), or what there is after a generous time-out.
Zu::Vector<CrashReport> waitForReports(const FilePath& database, std::size_t count);

// The index of the first frame whose symbol begins with `function`; frames.size() when none does.
std::size_t findFrameNaming(const Zu::Vector<StackFrame>& frames, std::string_view function);
std::string describeFrames(const Zu::Vector<StackFrame>& frames);

// What addr2line -f -C says the frame's function is (a return address is looked up one byte lower).
std::string addr2lineFunction(const StackFrame& frame, bool returnAddress);

// lldb's standard output for "thread list", "image list" and "bt" on the minidump.
std::string runLldb(const FilePath& minidump);

// Standard output of a command line, run through the shell with its arguments quoted.
std::string runCommand(const std::vector<std::string>& argv);

} // namespace kesp::CrashReporting::Testing
