#include "kesp/http/client.h"

#include "kesp/core/strings.h"

#include <cerrno>
#include <cstdlib>

namespace kesp::HTTP
{

namespace
{
// A whole signed decimal number; -1 for an empty part, "*" or anything that is not a number.
int64_t readRangeNumber(std::string_view text)
{
    std::string part = Strings::trim(text);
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
    std::string trimmed = Strings::trim(value);
    if (trimmed.rfind("bytes ", 0) != 0)
        return range;
    std::string rest = Strings::trim(std::string_view(trimmed).substr(6));
    std::string_view text = rest;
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
