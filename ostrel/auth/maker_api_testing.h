// The scripted peer of the client tests (testing/maker_api.py): the maker's API and, reached through the
// emulator host setting, the identity provider. One per test; it records what it was sent.
#pragma once

#include "kesp/http/client.h"
#include "kesp/http/request.h"
#include "kesp/testing/child_process.h"
#include "quor/json_reflector.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::Testing
{

struct RecordedRequest
{
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};
QUOR_RECORD(RecordedRequest, method, path, headers, body)

class MakerApi
{
public:
    MakerApi() : process({"python3", OSTREL_AUTH_MAKER_API})
    {
        const auto line = process.readLine();
        if (line.empty())
            throw std::runtime_error("the maker's API fixture did not start");
        port = std::stoi(line);
    }

    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port); }

    // A JSON list of {"status", "body", "type"} that replaces the last script; answered in order, the last
    // one repeating.
    void script(const std::string& replies)
    {
        kesp::HTTP::Request request(url("/_script"), replies);
        request.method = "POST";
        if (kesp::HTTP::request(request).status != 200)
            throw std::runtime_error("the maker's API fixture refused a script");
    }

    std::vector<RecordedRequest> requests() const
    {
        std::vector<RecordedRequest> seen;
        Quor::fromJsonText(kesp::HTTP::request(kesp::HTTP::Request(url("/_requests"))).body, seen);
        return seen;
    }

private:
    kesp::Testing::ChildProcess process;
    int port = 0;
};

// A JSON string literal of `text`, for building scripts.
inline std::string jsonString(const std::string& text)
{
    return Quor::Json::stringify(Quor::Json::Value(text));
}

} // namespace ostrel::Testing
