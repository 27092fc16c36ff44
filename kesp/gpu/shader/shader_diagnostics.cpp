/*
 * Turns a shader compiler's free-form log into a list of diagnostics that callers can extend,
 * merge and query for errors. Parsing goes line by line: a severity word that opens the line gives
 * an entry without a location, otherwise the leftmost one set between colons splits location from
 * message. Lines with neither are dropped, but if nothing matched at all, the trimmed log becomes
 * a single entry.
 */
#include "kesp/gpu/shader/shader_diagnostics.h"

#include <string_view>

namespace kesp::GPU
{
namespace
{
struct SeverityWord
{
    std::string_view word;
    uint8_t severity;
};

constexpr SeverityWord kSeverities[] = {
    {"fatal error", 0}, {"error", 0}, {"warning", 1}, {"note", 2}, {"remark", 2},
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// Nine digits at most keep the sum below 1000000000, inside int32_t. Empty text, signs and blanks
// are refused, and value is written only on success.
bool isNumber(std::string_view text, int32_t& value)
{
    if (text.empty() || text.size() > 9)
        return false;
    int32_t v = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    return true;
}

// The views point into text, which has to outlive them. A trailing newline yields a last empty
// line.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true)
    {
        const size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return lines;
        start = end + 1;
    }
}
} // namespace

ShaderDiagnostics ShaderDiagnostics::parse(const ParseRequest& request)
{
    ShaderDiagnostics result;
    for (std::string_view line : splitLines(request.text))
    {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.remove_suffix(1);

        bool matched = false;
        for (const auto& s : kSeverities)
        {
            if (line.size() >= s.word.size() + 2 && line.substr(0, s.word.size()) == s.word &&
                line.substr(s.word.size(), 2) == ": ")
            {
                result.entries.push_back(
                    {s.severity, trim(line.substr(s.word.size() + 2)), 0, 0, request.tag});
                matched = true;
                break;
            }
        }
        if (matched)
            continue;

        size_t bestAt = std::string_view::npos;
        const SeverityWord* best = nullptr;
        for (const auto& s : kSeverities)
        {
            const std::string needle = ": " + std::string(s.word) + ": ";
            const size_t at = line.find(needle);
            // The leftmost match wins, whatever the table order: in "a:1:2: error: x: note: y" the
            // message is "x: note: y".
            if (at != std::string_view::npos && (bestAt == std::string_view::npos || at < bestAt))
            {
                bestAt = at;
                best = &s;
            }
        }
        if (!best)
            continue;

        // The 4 covers the ": " on both sides of the word: in "b:3:4: error: bad" bestAt is 5 and
        // the message starts at 5 + 5 + 4 = 14.
        ShaderDiagnostic d{best->severity, trim(line.substr(bestAt + best->word.size() + 4)), 0, 0,
                           request.tag};
        const std::string_view location = line.substr(0, bestAt);
        const size_t last = location.rfind(':');
        int32_t lastNumber = 0;
        if (last != std::string_view::npos && isNumber(location.substr(last + 1), lastNumber))
        {
            // With last at 0, last - 1 would wrap to npos and search the whole string again.
            const size_t previous = last == 0 ? std::string_view::npos : location.rfind(':', last - 1);
            int32_t lineNumber = 0;
            if (previous != std::string_view::npos &&
                isNumber(location.substr(previous + 1, last - previous - 1), lineNumber))
            {
                d.line = lineNumber;
                d.column = lastNumber;
            }
            else
                d.line = lastNumber;
        }
        result.entries.push_back(std::move(d));
    }

    if (result.entries.empty())
    {
        std::string whole = trim(request.text);
        if (!whole.empty())
            result.entries.push_back({uint8_t(request.failed ? 0 : 1), std::move(whole), 0, 0, request.tag});
    }
    return result;
}

void ShaderDiagnostics::add(uint8_t severity, const std::string& message, std::optional<uint32_t> tag)
{
    entries.push_back({severity, message, 0, 0, tag});
}

void ShaderDiagnostics::append(const ShaderDiagnostics& other)
{
    entries.insert(entries.end(), other.entries.begin(), other.entries.end());
}

bool ShaderDiagnostics::hasErrors() const
{
    for (const auto& d : entries)
        if (d.severity == 0)
            return true;
    return false;
}
} // namespace kesp::GPU
