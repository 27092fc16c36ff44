// Reads what the analytics code logged during a test: the process log goes to a file of the test's own
// while an instance lives.
#pragma once

#include "kesp/core/files.h"
#include "kesp/core/log.h"
#include "kesp/testing/temporary_folder.h"

#include <string>

namespace ostrel::analytics::Testing
{

class LogFile
{
public:
    // The log counts a text's repeats past a few a minute instead of writing them; a test's own file starts
    // with none counted, so that a line earlier tests logged many times still shows here.
    LogFile()
    {
        kesp::detail::setRepeatClockForTesting(nullptr);
        kesp::setLogFile(folder / "log.txt");
    }
    ~LogFile() { kesp::setLogFile(""); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    std::string text() const { return kesp::Files::readFile(folder / "log.txt"); }

    int count(const std::string& fragment) const
    {
        const auto all = text();
        int n = 0;
        for (auto at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + 1))
            ++n;
        return n;
    }

    bool contains(const std::string& fragment) const { return count(fragment) > 0; }

private:
    kesp::Testing::TemporaryFolder folder;
};

} // namespace ostrel::analytics::Testing
