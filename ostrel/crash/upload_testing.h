// The loopback stand-in for the maker's crash-report API (testing/api_server.py) and the requests it
// recorded, for the upload and session tests.
#pragma once

#include "kesp/http/client.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "quor/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::crash_reporting::Testing
{

struct ReceivedPart
{
    std::string name;
    std::string fileName;
    std::string type;
    std::string data;
};

struct Received
{
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case
    std::vector<ReceivedPart> parts;
    // The body of a request that is not multipart (the analytics calls).
    std::string body;
};

inline const Quor::Json::Value& member(const Quor::Json::Value& value, std::string_view key)
{
    const Quor::Json::Value* found = Quor::Json::find(value.asObject(), key);
    if (found == nullptr)
        throw std::runtime_error("the API fixture's record has no " + std::string(key));
    return *found;
}

inline std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The bytes a gzip part stands for, checked and unpacked by the system's gzip in `folder`.
inline std::string gunzip(const std::string& packed, const std::filesystem::path& folder)
{
    const std::string path = (folder / "part.gz").string();
    kesp::HTTP::Testing::writeFile(path, packed);
    EXPECT_EQ(kesp::HTTP::Testing::runCommand("gzip -t '" + path + "'").exitCode, 0);
    return kesp::HTTP::Testing::runCommand("zcat '" + path + "'").output;
}

// The loopback stand-in for the crash-report API; it records every request it gets.
class ApiServer
{
public:
    ApiServer()
        : process(std::make_unique<kesp::Testing::ChildProcess>(std::vector<std::string>{
              "python3", std::string(KESP_SOURCE_DIR) + "/ostrel/crash/testing/api_server.py"})),
          port(kesp::HTTP::Testing::readPortLine(*process))
    {
    }

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }

    // How "/api/crash-reports" answers from now on; status 0 drops the connection. Without `record` the
    // uploads are read and forgotten, as benchmarks that send many want.
    void script(int status, int delayMs = 0, bool record = true) const
    {
        kesp::HTTP::Request request(url("/script?status=" + std::to_string(status) + "&delay=" +
                                        std::to_string(delayMs) + (record ? "" : "&record=0")));
        request.method = "POST";
        kesp::HTTP::Response response = kesp::HTTP::request(request);
        if (response.status != 204)
            throw std::runtime_error("the API fixture took no script: " + response.error);
    }

    // The most uploads the fixture had in flight at once.
    int maxConcurrent() const
    {
        kesp::HTTP::Response response = kesp::HTTP::request(kesp::HTTP::Request(url("/stats")));
        return static_cast<int>(member(Quor::Json::parse(response.body), "maxConcurrent").asInt64());
    }

    std::vector<Received> requests() const
    {
        kesp::HTTP::Response response = kesp::HTTP::request(kesp::HTTP::Request(url("/requests")));
        EXPECT_EQ(response.status, 200) << response.error;
        std::vector<Received> all;
        const Quor::Json::Value recorded = Quor::Json::parse(response.body);
        for (const Quor::Json::Value& item : recorded.asArray())
        {
            Received received;
            received.path = member(item, "path").asString();
            for (const auto& [name, value] : member(item, "headers").asObject())
            {
                std::string lower = name;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                received.headers[lower] = value.asString();
            }
            for (const Quor::Json::Value& part : member(item, "parts").asArray())
                received.parts.push_back({member(part, "name").asString(), member(part, "filename").asString(),
                                          member(part, "type").asString(),
                                          fromHex(member(part, "data").asString())});
            received.body = member(item, "body").asString();
            all.push_back(std::move(received));
        }
        return all;
    }

    // Ends the fixture: from now on its port refuses connections.
    void stop() { process.reset(); }

private:
    std::unique_ptr<kesp::Testing::ChildProcess> process;
    int port = 0;
};

} // namespace ostrel::crash_reporting::Testing
