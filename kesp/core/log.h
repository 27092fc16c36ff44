// The process-wide log: every subsystem writes its diagnostics through `kesp::log`, one time-stamped
// line to standard output and, once `main` has set one, to the log file. Callable from any thread;
// lines never interleave and each is flushed before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "kesp/core/format.h"

namespace kesp
{
// Writes "HH:MM:SS.mmm | text" (local time). Never throws and never reports its own failures.
void log(std::string_view text);

// Joins the texts of the arguments with nothing in between into one line.
template <typename... Args>
requires(sizeof...(Args) != 1 ||
         !(std::is_convertible_v<const Args&, std::string_view> && ...)) void log(const Args&... args)
{
    log(std::string_view(Strings::concat(args...)));
}

// Closes the open log file, remembers the path and, when it is not empty, creates its missing folders
// (0700) and opens it for appending (0600, close-on-exec). A file that cannot be opened leaves the log on
// standard output only. A closed standard output never ends the process.
void setLogFile(std::string_view path);

// Outside text (a link, a name, a peer's message) as a log line may carry it: control characters become
// \n, \r, \t or \xHH, a backslash \\, and bytes that are not UTF-8 \xHH, so no text can split, forge or
// garble a line; past maxBytes of escaped text the rest is cut, leaving "… (N more bytes)".
std::string textForLog(std::string_view text, std::size_t maxBytes = 300);

// The path last given to setLogFile ("" when none).
std::string getLogFile();

// Writes the text and a line feed to standard error and flushes it (the crash handler process, whose
// standard output is not the log).
void writeToStandardError(std::string_view text);

namespace detail
{
// The line the log writes for a text logged at the given wall-clock time, without its line break.
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view text);
} // namespace detail
} // namespace kesp
