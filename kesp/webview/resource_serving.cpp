#include "kesp/webview/resource_serving.h"

#include "kesp/core/strings.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kesp::Graphics
{

namespace detail
{
std::string pathForUrl(std::string_view url, std::string_view entry)
{
    const auto schemeEnd = url.find("://");
    if (url.size() < 3 || schemeEnd == std::string_view::npos)
        return {};
    const auto slash = url.find('/', schemeEnd + 3);
    if (slash == std::string_view::npos)
        return std::string(entry);
    std::string_view path = url.substr(slash + 1);
    path = path.substr(0, path.find('#'));
    path = path.substr(0, path.find('?'));
    return std::string(path.empty() ? entry : path);
}
} // namespace detail

ResourceProvider makeResourceProviderFromFiles(std::function<std::optional<Zu::Span<const uint8_t>>(std::string_view path)> files,
                                               std::string entry)
{
    return [files = std::move(files), entry = std::move(entry)](std::string_view url) -> std::optional<ResourceResponse>
    {
        if (!files)
            return std::nullopt;
        const std::string path = detail::pathForUrl(url, entry);
        const auto bytes = files(path);
        if (!bytes)
            return std::nullopt;
        ResourceResponse response;
        response.mimeType = mimeTypeForPath(path);
        response.body.assign(bytes->data(), bytes->data() + bytes->size());
        response.status = 200;
        return response;
    };
}

std::string mimeTypeForPath(std::string_view path)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 25> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".mjs", "application/javascript; charset=utf-8"},
        {".cjs", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {".map", "application/json; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".aif", "audio/aiff"},
        {".aiff", "audio/aiff"},
        {".flac", "audio/flac"},
        {".m4a", "audio/mp4"},
        {".mp4", "audio/mp4"},
        {".aac", "audio/aac"},
        {".ogg", "audio/ogg"},
        {".opus", "audio/ogg"},
    }};
    const std::string lower = Strings::toLowerCase(path);
    for (const auto& [suffix, type] : types)
        if (std::string_view(lower).ends_with(suffix))
            return std::string(type);
    return "application/octet-stream";
}

namespace
{
bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only (checked by the caller); saturates at the largest 64-bit value.
uint64_t readDecimal(std::string_view digits)
{
    constexpr uint64_t maximum = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (char c : digits)
    {
        const uint64_t digit = uint64_t(c - '0');
        if (value > (maximum - digit) / 10)
            return maximum;
        value = value * 10 + digit;
    }
    return value;
}

enum class RangeKind
{
    full,
    partial,
    unsatisfiable,
};

struct ParsedRange
{
    RangeKind kind = RangeKind::full;
    uint64_t start = 0;
    uint64_t length = 0;
};

ParsedRange classify(std::string_view header, uint64_t total)
{
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix))
        return {};
    const std::string_view range = header.substr(prefix.size());
    const auto dash = range.find('-');
    if (dash == std::string_view::npos || range.find(',') != std::string_view::npos)
        return {};
    if (total == 0)
        return {RangeKind::unsatisfiable};
    const std::string_view first = range.substr(0, dash);
    const std::string_view last = range.substr(dash + 1);
    if (!first.empty())
    {
        if (!allDigits(first))
            return {};
        const uint64_t start = readDecimal(first);
        if (start >= total)
            return {RangeKind::unsatisfiable};
        uint64_t end = total - 1;
        if (!last.empty())
        {
            if (!allDigits(last))
                return {};
            end = std::min(end, readDecimal(last));
        }
        if (end < start)
            return {RangeKind::unsatisfiable};
        return {RangeKind::partial, start, end - start + 1};
    }
    if (last.empty())
        return {};
    if (!allDigits(last))
        return {};
    const uint64_t suffix = readDecimal(last);
    if (suffix == 0)
        return {RangeKind::unsatisfiable};
    const uint64_t length = std::min(total, suffix);
    return {RangeKind::partial, total - length, length};
}
} // namespace

RangeReply makeRangeReply(std::string_view rangeHeader, const StreamingResourceResponse& response)
{
    const uint64_t total = response.totalSize;
    const ParsedRange range = classify(rangeHeader, total);
    RangeReply reply;
    reply.status = response.status;
    reply.headers = {{"Content-Type", response.mimeType}, {"Access-Control-Allow-Origin", "*"}, {"Accept-Ranges", "bytes"}};
    switch (range.kind)
    {
    case RangeKind::partial:
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                        std::to_string(range.start + range.length - 1) + "/" +
                                                        std::to_string(total));
        reply.headers.emplace_back("Content-Length", std::to_string(range.length));
        reply.start = range.start;
        reply.length = range.length;
        reply.hasBody = range.length != 0;
        break;
    case RangeKind::unsatisfiable:
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        break;
    case RangeKind::full:
        reply.headers.emplace_back("Content-Length", std::to_string(total));
        reply.length = total;
        reply.hasBody = total != 0;
        break;
    }
    return reply;
}

} // namespace kesp::Graphics
