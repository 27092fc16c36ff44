/*
 * Fills in HTTP request and response records, looks up headers without regard to case, and
 * converts text between plain and URL-coded form. Its largest piece turns form fields and file
 * parts into one multipart body: parts pile up in the request first, and the body is written in a
 * single later step, so that step has to come after the last part is added. The query parser rests
 * on the percent decoder, and the log form of a URL on the query stripper. There is no shared
 * state; functions work on their arguments.
 */
#include "kesp/http/request.h"

#include "kesp/core/strings.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kesp::HTTP
{

namespace
{
// Gives -1 for a character that is no hex digit, which percentDecode relies on to tell a real
// escape from a stray percent sign.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A lone CR or LF counts too: either could end a part's header line early and let the rest of the
// name pass as a further header.
bool hasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A double quote would end the quoted parameter early; it is written the way browsers write it.
std::string quoteParameter(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        out += (c == '"') ? std::string("%22") : std::string(1, c);
    return out;
}

// Only a regular file: a folder fails its reads, and a pipe or device could stream without end (opening
// does not wait for a pipe's writer).
bool readWholeFile(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    // The check uses the open descriptor, not the path, so it describes the very file that is read
    // below.
    bool whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // The size is only a hint for the reservation; the loop reads to the end, so a file that grows
    // or shrinks meanwhile still works.
    if (whole)
        out.reserve(size_t(info.st_size));
    char buffer[65536];
    while (whole)
    {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            // Zero is the end of the file; a negative result is a real error, and the partial
            // content in `out` must then not be used.
            whole = got == 0;
            break;
        }
        out.append(buffer, size_t(got));
    }
    ::close(fd);
    return whole;
}
} // namespace

Request::Request(std::string url) : url(std::move(url)) {}

Request::Request(std::string url, std::string body)
    : url(std::move(url)), method("POST"), body(std::move(body))
{
}

void Request::addFormField(std::string name, std::string value)
{
    formFields.emplace_back(std::move(name), std::move(value));
    method = "POST";
}

void Request::addFilePart(std::string name, std::string fileName, std::string data, std::string contentType)
{
    FilePart part;
    part.name = std::move(name);
    part.fileName = std::move(fileName);
    part.data = std::move(data);
    part.contentType = std::move(contentType);
    // Tells applyMultipartBody to send `data`; without the flag it would try to open `path`, which
    // is empty here.
    part.inMemory = true;
    fileParts.push_back(std::move(part));
    method = "POST";
}

void Response::setBody(std::string text, const std::string& contentType)
{
    body = std::move(text);
    headers["Content-Type"] = contentType;
}

// The map compares names by exact case, so "location" would be stored beside "Location" rather
// than replace it.
void Response::setHeader(const std::string& name, std::string value)
{
    headers[name] = std::move(value);
}

void Response::redirect(const std::string& location, int32_t code)
{
    status = code;
    headers["Location"] = location;
}

Error::Error(int32_t status, const std::string& message) : std::runtime_error(message), status(status)
{
    response.status = status;
    response.body = message;
    response.headers["Content-Type"] = "text/plain";
}

std::string findHeader(const Headers& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (Strings::equalsIgnoreCase(key, name))
            return value;
    return {};
}

// Needed next to findHeader, whose empty result can mean either a missing header or one with an
// empty value.
bool hasHeader(const Headers& headers, std::string_view name)
{
    for (const auto& entry : headers)
        if (Strings::equalsIgnoreCase(entry.first, name))
            return true;
    return false;
}

// Also encodes separators such as "/" (to %2F), so pass one component, not a whole URL. The loop
// variable is unsigned because a negative char would index outside `digits`; byte 0xC3 gives "C"
// and "3".
std::string percentEncode(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text)
    {
        bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep)
        {
            out += char(c);
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A malformed escape is copied unchanged and is no error: "a%2Bb+c%z" becomes "a+b c%z".
std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (c == '+')
            out += ' ';
        else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0)
        {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        }
        else
            out += c;
    }
    return out;
}

// Pieces are split before they are decoded, so an encoded "&" or "=" stays part of its value.
// "a=1&b&a=2" gives a="2" (the last one wins) and b="".
std::map<std::string, std::string> parseQueryString(std::string_view text)
{
    std::map<std::string, std::string> result;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty())
        {
            size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                result[percentDecode(piece)] = std::string();
            else
                result[percentDecode(piece.substr(0, eq))] = percentDecode(piece.substr(eq + 1));
        }
        // When no "&" is left, `end` is the text size, so `start` passes it and the loop ends.
        start = end + 1;
    }
    return result;
}

std::string stripQuery(std::string_view target)
{
    return std::string(target.substr(0, target.find('?')));
}

std::string urlForLog(std::string_view url)
{
    // The fragment goes first: in "/a#b?c" the question mark belongs to it, and stripQuery alone
    // would leave "/a#b".
    return stripQuery(url.substr(0, url.find('#')));
}

std::string makeMultipartBoundary()
{
    static const char digits[] = "0123456789abcdef";
    std::random_device device("/dev/urandom");
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> pick(0, 15);
    std::string boundary = "----kesp";
    for (int i = 0; i < 16; ++i)
        boundary += digits[pick(generator)];
    return boundary;
}

std::string applyMultipartBody(Request& request)
{
    if (request.formFields.empty() && request.fileParts.empty())
        return {};

    // Everything is checked before the body is built, so a refused request changes nothing.
    for (const auto& field : request.formFields)
        if (hasLineBreak(field.first))
            return "The form field name contains a line break";
    // Holds an entry for disk parts only, in part order; the two counters below advance only on
    // such parts to stay in step.
    std::vector<std::string> contents;
    for (const auto& part : request.fileParts)
    {
        if (hasLineBreak(part.name) || hasLineBreak(part.fileName))
            return "The file part name contains a line break";
        if (hasLineBreak(part.contentType))
            return "The file part content type contains a line break";
        if (part.inMemory)
            continue;
        std::string content;
        if (!readWholeFile(part.path, content))
            return "Cannot read the file part " + part.path;
        contents.push_back(std::move(content));
    }

    const std::string boundary = makeMultipartBoundary();
    request.headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;

    // Reserved whole, so a large upload is never copied while the body grows.
    size_t expected = boundary.size() + 8;
    // The 64 covers the 49 fixed bytes around a field, the 128 below the 78 around a file part.
    // Quotes that grow to %22 can exceed the estimate, which costs a reallocation and nothing
    // else.
    for (const auto& [name, value] : request.formFields)
        expected += boundary.size() + name.size() + value.size() + 64;
    size_t fromDisk = 0;
    for (const auto& part : request.fileParts)
        expected += boundary.size() + part.name.size() + part.fileName.size() + part.contentType.size() + 128 +
                    (part.inMemory ? part.data.size() : contents[fromDisk++].size());
    std::string body;
    body.reserve(expected);
    for (const auto& [name, value] : request.formFields)
    {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quoteParameter(name) + "\"\r\n\r\n";
        body += value;
        body += "\r\n";
    }
    size_t fromFile = 0;
    for (const auto& part : request.fileParts)
    {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quoteParameter(part.name) + "\"; filename=\"" +
                quoteParameter(part.fileName) + "\"\r\n";
        body += "Content-Type: " + part.contentType + "\r\n\r\n";
        body += part.inMemory ? part.data : contents[fromFile++];
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    // The fields and parts stay in the request, so a second call builds the body anew under a new
    // boundary instead of appending to it.
    request.body = std::move(body);
    return {};
}

} // namespace kesp::HTTP
