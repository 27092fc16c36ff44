// The program side of a conversation with a test through kesp::Testing::ChildProcess: a program in a
// testing/ folder says its lines on standard output and takes commands line by line from standard input.
//
//   kesp::Testing::say("ready");
//   auto reader = kesp::Testing::readCommands([](const std::string& line) { if (line == "stop") ...; });
#pragma once

#include "kesp/core/message_loop.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

namespace kesp::Testing
{
// One line, flushed at once: the test reads it while the program runs.
inline void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Reads standard input on a thread of its own and runs `command` with each line on the message thread, then
// `atEnd` there once the input has ended. The caller joins or detaches the thread.
inline std::thread readCommands(std::function<void(const std::string&)> command, std::function<void()> atEnd = {})
{
    return std::thread([command = std::move(command), atEnd = std::move(atEnd)] {
        for (std::string line; std::getline(std::cin, line);)
            Threads::callAsync([command, line] { command(line); });
        if (atEnd)
            Threads::callAsync(atEnd);
    });
}
} // namespace kesp::Testing
