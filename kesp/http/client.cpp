#include "kesp/http/client.h"

#include <cerrno>
#include <cstdlib>

namespace kesp::HTTP
{

namespace
{
std::string_view trimView(std::string_view text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// A whole signed decimal number; -1 for an empty part, "*" or anything that is not a number.
int64_t readRangeNumber(std::string_view text)
{
    std::string part(trimView(text));
    if (part.empty() || part == "*")
        return -1;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(part.c_str(), &end, 10);
    if (errno != 0 || end != part.c_str() + part.size())
        return -1;
    return value;
}
} // namespace

Response request(const Request& original)
{
    if (original.formFields.empty() && original.fileParts.empty())
        return performRequest(original);
    Request copy = original;
    if (std::string failure = applyMultipartBody(copy); !failure.empty())
    {
        Response response;
        response.error = failure;
        return response;
    }
    return performRequest(copy);
}

ContentRange parseContentRange(const std::string& value)
{
    ContentRange range;
    std::string_view text = trimView(value);
    if (text.rfind("bytes ", 0) != 0)
        return range;
    text = trimView(text.substr(6));
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return range;
    range.total = readRangeNumber(text.substr(slash + 1));
    std::string_view span = text.substr(0, slash);
    size_t dash = span.find('-');
    if (dash == std::string_view::npos)
        return range;
    range.first = readRangeNumber(span.substr(0, dash));
    range.last = readRangeNumber(span.substr(dash + 1));
    return range;
}

ResumeMode classifyResume(int32_t status, const Headers& headers, int64_t offset)
{
    if (offset < 1)
        return ResumeMode::restart;
    if (status != 206)
        return (status >= 200 && status <= 299) ? ResumeMode::restart : ResumeMode::mismatch;
    return parseContentRange(findHeader(headers, "Content-Range")).first == offset ? ResumeMode::append
                                                                                   : ResumeMode::mismatch;
}

} // namespace kesp::HTTP
