/*
 * Checks the request side of the HTTP code against outside references: Python's urllib for
 * percent-coding and query strings, and its email parser for multipart bodies. Text and bytes
 * cross to Python through a scratch folder, a command or a local server, and the answers come back
 * as JSON to be compared with the C++ results. The remaining tests pin down exact multipart text,
 * the refusal of unusable file parts, and the JSON form of a Response.
 */
#include "kesp/http/client.h"
#include "kesp/http/request.h"
#include "kesp/http/testing/peers.h"

#include <gtest/gtest.h>

#include "quor/json.h"
#include "quor/json_reflector.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace kesp::HTTP;
using namespace kesp::HTTP::Testing;

namespace
{
std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte such as 0xc3 must give the indexes 12 and 3, where a
    // signed char could be negative and index before the table.
    for (unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string fromHex(const std::string& hex)
{
    std::string out;
    // Takes two digits at a time, so c3 becomes one byte. A leftover single digit at the end is
    // ignored, and stoi throws if a pair does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
} // namespace

// Python's urllib.parse is the reference for percent-coding and query strings.
TEST(RequestText, PercentCodingAndQueriesAgreeWithPython)
{
    // The list mixes valid escapes in both letter cases with broken ones such as %4 and %g1,
    // repeated keys, missing equals signs and bytes that are not valid UTF-8.
    const std::vector<std::string> inputs = {
        "a b/\xc3\xbc", "A-z._~9",
        "a+b%2fc%2F",   "100%",
        "%4",           "%g1",
        "%%41",         "a=1&&b&a=2&c=x%3Dy",
        "=v",           "",
        "&&&",          "k=v=w",
        "%zz=%41%42",   "na%20me=va+lue",
        "\x01\x7f\xff", "x=%E2%82%AC&y=%e2%82%ac",
    };
    kesp::Testing::TemporaryFolder scratch;
    std::string inputFile = scratch / "inputs.txt";
    std::string lines;
    // Hex keeps each input on one line of its own even when it holds control or non-text bytes.
    for (const auto& input : inputs)
        lines += toHex(input) + "\n";
    writeFile(inputFile, lines);
    CommandResult python = runCommand("python3 " + std::string(KESP_SOURCE_DIR) +
                                      "/kesp/http/testing/test_server.py --codec < " + inputFile);
    ASSERT_EQ(python.exitCode, 0);
    std::istringstream results(python.output);
    for (const auto& input : inputs)
    {
        std::string line;
        // Results are matched to inputs by position, so the script has to print exactly one line
        // per input, in order.
        ASSERT_TRUE(std::getline(results, line));
        auto expected = nlohmann::json::parse(line);
        EXPECT_EQ(percentEncode(input), expected["quote"].get<std::string>()) << toHex(input);
        // Decoded bytes may not be valid text for JSON, so they are compared as hex; the encoded
        // form is plain ASCII and needs no such step.
        EXPECT_EQ(toHex(percentDecode(input)), expected["unquote"].get<std::string>()) << toHex(input);
        std::map<std::string, std::string> query;
        for (auto& [key, value] : expected["query"].items())
            query[fromHex(key)] = fromHex(value.get<std::string>());
        EXPECT_EQ(parseQueryString(input), query) << toHex(input);
    }
}

TEST(RequestText, StripQueryAndHeaderLookup)
{
    EXPECT_EQ(stripQuery("/callback?code=1"), "/callback");
    EXPECT_EQ(stripQuery("/x"), "/x");
    EXPECT_EQ(stripQuery("?q"), "");
    // The log form drops the fragment as well as the query, which keeps tokens carried in a URL
    // out of the logs.
    EXPECT_EQ(urlForLog("https://h/p?token=secret#frag"), "https://h/p");

    Headers headers{{"Content-Length", "5"}, {"content-length", "7"}};
    // Both spellings match the lookup. Uppercase letters sort before lowercase ones in the map, so
    // the entry with 5 is met first.
    EXPECT_EQ(findHeader(headers, "CONTENT-LENGTH"), "5"); // first in key order
    EXPECT_EQ(findHeader(headers, "Content-Type"), "");
    EXPECT_EQ(DownloadProgress().total, -1);
}

TEST(Multipart, BodyIsReadBackByPythonsEmailParser)
{
    kesp::Testing::TemporaryFolder scratch;
    PythonServer server(scratch.path());
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end. The data also contains a line end and two dashes, the way a boundary line begins,
    // to show that such content survives.
    writeFile(scratch / "report.dmp", std::string("\x00\x01minidump\r\n--", 14));

    Request upload(server.url("/multipart"));
    upload.addFormField("user", "ana");
    upload.addFormField("say \"hi\"", "line one\r\nline two");
    upload.addFilePart("attachment", "notes \"v2\".txt", "in memory", "text/plain");
    FilePart fromDisk;
    fromDisk.name = "minidump";
    fromDisk.fileName = "report.dmp";
    fromDisk.path = scratch / "report.dmp";
    upload.fileParts.push_back(fromDisk);
    // Set back on purpose: the addFormField call that follows has to switch the method to POST
    // again.
    upload.method = "GET";
    upload.addFormField("last", "");
    EXPECT_EQ(upload.method, "POST");

    Response response = request(upload);
    ASSERT_EQ(response.error, "");
    ASSERT_EQ(response.status, 200) << response.body;
    auto parts = nlohmann::json::parse(response.body);
    ASSERT_EQ(parts.size(), 5u);
    struct Expected
    {
        std::string name, fileName, type, data;
    };
    // Form fields are sent before file parts, so last comes third although it was added after both
    // files. Quotes in names travel as %22, and a file part without a content type goes out as
    // application/octet-stream.
    const Expected expected[] = {
        {"user", "", "text/plain", "ana"},
        {"say %22hi%22", "", "text/plain", "line one\r\nline two"},
        {"last", "", "text/plain", ""},
        {"attachment", "notes %22v2%22.txt", "text/plain", "in memory"},
        {"minidump", "report.dmp", "application/octet-stream", std::string("\x00\x01minidump\r\n--", 14)},
    };
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(parts[i]["name"], expected[i].name);
        // A plain field has no file name, which arrives as JSON null and is compared here as an
        // empty string.
        EXPECT_EQ(parts[i]["filename"].is_null() ? "" : parts[i]["filename"].get<std::string>(),
                  expected[i].fileName);
        EXPECT_EQ(parts[i]["type"], expected[i].type);
        EXPECT_EQ(parts[i]["data"].get<std::string>(), expected[i].data) << expected[i].name;
    }
    // The caller's request is never changed by sending it.
    EXPECT_TRUE(upload.body.empty());
}

TEST(Multipart, FreshBoundaryAndRefusedParts)
{
    std::string first = makeMultipartBoundary();
    // Eight characters of fixed prefix and sixteen hex digits make 24.
    EXPECT_EQ(first.size(), 24u);
    EXPECT_EQ(first.substr(0, 8), "----kesp");
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 8), std::string::npos) << first;
    EXPECT_NE(first, makeMultipartBoundary());

    Request twoFields("https://example.com/");
    twoFields.addFormField("a", "1");
    twoFields.addFormField("b", "2");
    ASSERT_EQ(applyMultipartBody(twoFields), "");
    // The text before the boundary, "multipart/form-data; boundary=", is 30 characters long. The
    // boundary is random, so it has to be read back before the body can be compared.
    std::string boundary = twoFields.headers["Content-Type"].substr(30);
    EXPECT_EQ(twoFields.headers["Content-Type"], "multipart/form-data; boundary=" + boundary);
    // Each part opens with two dashes and the boundary; the closing line has two more dashes after
    // it. Plain fields carry no Content-Type line.
    EXPECT_EQ(twoFields.body,
              "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--" + boundary + "--\r\n");

}

TEST(Multipart, UnusablePartsAreRefusedBeforeSendingAndNeverThrow)
{
    kesp::Testing::TemporaryFolder folder;
    writeFile(folder / "good.bin", "content");
    ::mkfifo((folder / "pipe").c_str(), 0600);
    struct Case
    {
        const char* what;
        FilePart part;
        std::string error;
    };
    auto fromFile = [](std::string path)
    {
        FilePart part;
        part.name = "f";
        part.path = std::move(path);
        return part;
    };
    auto inMemory = [](std::string name, std::string fileName, std::string contentType)
    {
        // The initialiser follows the order of the struct's members, where the content type comes
        // before the file name, the reverse of this lambda's parameters.
        FilePart part{std::move(name), "", std::move(contentType), std::move(fileName), "x", true};
        return part;
    };
    // A pipe with no writer would block an ordinary open for reading, so it has to be refused
    // without waiting on it. The line break cases matter because a break inside a part header
    // would start a new header line. The field name and the file name share one message.
    const Case cases[] = {
        {"missing file", fromFile("/nonexistent/file.bin"), "Cannot read the file part /nonexistent/file.bin"},
        {"a folder", fromFile(folder.path()), "Cannot read the file part " + folder.path().string()},
        {"a pipe", fromFile(folder / "pipe"), "Cannot read the file part " + folder / "pipe"},
        {"line break in the name", inMemory("f\r\nX: 1", "a.txt", "text/plain"),
         "The file part name contains a line break"},
        {"line break in the file name", inMemory("f", "a\r\nContent-Type: text/html", "text/plain"),
         "The file part name contains a line break"},
        {"line break in the content type", inMemory("f", "a.txt", "text/plain\r\nX-Injected: 1"),
         "The file part content type contains a line break"},
        {"bare line feed in the content type", inMemory("f", "a.txt", "text/plain\nX: 1"),
         "The file part content type contains a line break"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Refused before anything is sent: the URL would not even resolve.
        Request upload("https://" + std::string(64, 'a') + ".test/");
        upload.fileParts.push_back(c.part);
        Response response;
        EXPECT_NO_THROW(response = request(upload));
        EXPECT_EQ(response.error, c.error);
        // Status 0 together with an error text means that no answer was received from a server.
        EXPECT_EQ(response.status, 0);
        // applyMultipartBody writes into the request it is given, so it works on a copy here;
        // after a refusal the body must still be empty.
        Request copy = upload;
        EXPECT_EQ(applyMultipartBody(copy), c.error);
        EXPECT_TRUE(copy.body.empty());
    }
    Request fine("https://example.com/");
    fine.fileParts.push_back(fromFile(folder / "good.bin"));
    ASSERT_EQ(applyMultipartBody(fine), "");
    // The blank line that ends the part's headers comes straight before the file's bytes, and a
    // line end follows them.
    EXPECT_NE(fine.body.find("\r\n\r\ncontent\r\n"), std::string::npos);
}

TEST(RequestText, ResponseRoundTripsThroughJson)
{
    Response response;
    response.status = 404;
    response.setBody("missing", "text/plain");
    Quor::Json::Value json = Quor::toJson(response);
    // Empty members are written too, and the keys are in alphabetical order, so the whole string
    // can be compared.
    EXPECT_EQ(
        Quor::Json::stringify(json),
        R"({"body":"missing","bodyFile":"","error":"","headers":{"Content-Type":"text/plain"},"status":404})");
    Response back;
    Quor::fromJson(json, back);
    EXPECT_EQ(back.status, 404);
    EXPECT_EQ(back.headers, response.headers);
}
