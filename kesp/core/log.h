// The process-wide log: every subsystem writes its diagnostics through `kesp::log`, one time-stamped
// line to standard output and, once `main` has set one, to the log file. Callable from any thread;
// lines never interleave and each is flushed before the call returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "kesp/core/format.h"

namespace kesp
{
// Writes "HH:MM:SS.mmm | text" (local time). Never throws and never reports its own failures. One kind of
// text (the same text whatever numbers it carries) stands in the log at most 20 times a minute, and all
// texts together at most 3,000 times: further lines are counted, and once the minute is over the next
// line logged brings "<text> … and N more in the last minute" (or "[log] N more lines in the last minute
// were not written: …") before it. Counts still held are written at exit.
void log(std::string_view text);

// For a fatal signal's handler, before the crash handler copies the log: writes the counts of lines held
// back, stamped like the newest line. Allocates nothing and waits at most a moment for the log; left out
// when the log stays busy (the crashing thread may hold it).
void writeHeldLogLinesOnCrash();

// Joins the texts of the arguments with nothing in between into one line.
template <typename... Args>
requires(sizeof...(Args) != 1 ||
         !(std::is_convertible_v<const Args&, std::string_view> && ...)) void log(const Args&... args)
{
    log(std::string_view(Strings::concat(args...)));
}

// Closes the open log file, remembers the path and, when it is not empty, creates its missing folders
// (0700) and opens it for appending (0600, close-on-exec). A file that cannot be opened leaves the log on
// standard output only. A closed standard output never ends the process. The log is not rotated, but a
// file found over 64 MiB keeps only its newest 8 MiB, from the first whole line in them.
void setLogFile(std::string_view path);

// What a crash report attaches of a log: its newest 8 MiB at most.
inline constexpr std::size_t attachedLogBytes = 8 << 20;

// The newest maxBytes of an open file at most, from its first whole line within them when the file is
// longer (the whole file otherwise); moves the descriptor's offset. Empty optional when the descriptor
// is no regular file or cannot be read. Allocates no more than maxBytes.
std::optional<std::string> readNewestLines(int fd, std::size_t maxBytes);
// The same for a path, followed like any open.
std::optional<std::string> readNewestLines(const std::string& path, std::size_t maxBytes);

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
// The clock that times the minute of repeated lines; null restores the steady clock.
void setRepeatClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);
// Off: every line is written, for tests that log far more than a minute's share.
void setLineLimitsForTesting(bool limited);
} // namespace detail
} // namespace kesp
