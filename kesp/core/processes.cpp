/*
 * Collects characters into words in one pass, flushing at whitespace outside double quotes, then
 * trims the first word.
 */
#include "kesp/core/processes.h"

namespace kesp::Processes
{

std::vector<std::string> splitCommandLine(std::string_view commandLine)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : commandLine)
    {
        if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
        {
            if (!word.empty())
                words.push_back(std::move(word));
            // The moved-from string has unspecified contents until cleared.
            word.clear();
            continue;
        }
        word += c;
        if (c == '"')
            quoted = !quoted;
    }
    if (!word.empty())
        words.push_back(std::move(word));

    if (!words.empty())
    {
        // `"/my app" -n="a b"` yields `/my app` and `-n="a b"`.
        auto& first = words.front();
        if (!first.empty() && (first.front() == '"' || first.front() == '\''))
            first.erase(0, 1);
        // Checked again because a lone quote is empty by now.
        if (!first.empty() && (first.back() == '"' || first.back() == '\''))
            first.pop_back();
    }
    return words;
}

} // namespace kesp::Processes
