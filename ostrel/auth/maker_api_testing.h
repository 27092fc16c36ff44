// The scripted peer of the client tests (testing/maker_api.py): the maker's API and, reached through the
// emulator host setting, the identity provider. One per test; it records what it was sent.
#pragma once

#include "kesp/http/client.h"
#include "kesp/http/request.h"
#include "kesp/testing/child_process.h"
#include "ostrel/auth/auth_emulator_testing.h"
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
    void script(const std::string& replies) { post("/_script", replies); }
    // The same for the requests to one path (its query left out) alone.
    void script(const std::string& path, const std::string& replies)
    {
        post("/_script?path=" + kesp::HTTP::percentEncode(path), replies);
    }

    // Lets every {"hold": true} step answer, now and later.
    void release() { post("/_release", "{}"); }

    // The parameters the web front-end's "/desktop-auth" adds to its redirect to the callback, as a JSON
    // object of strings.
    void desktopAuth(const std::string& parameters) { post("/_desktop_auth", parameters); }

    std::vector<RecordedRequest> requests() const
    {
        std::vector<RecordedRequest> seen;
        Quor::fromJsonText(kesp::HTTP::request(kesp::HTTP::Request(url("/_requests"))).body, seen);
        return seen;
    }

private:
    void post(const std::string& path, const std::string& body)
    {
        kesp::HTTP::Request request(url(path), body);
        request.method = "POST";
        if (kesp::HTTP::request(request).status != 200)
            throw std::runtime_error("the maker's API fixture refused " + path);
    }

    kesp::Testing::ChildProcess process;
    int port = 0;
};

// A JSON string literal of `text`, for building scripts.
inline std::string jsonString(const std::string& text)
{
    return Quor::Json::stringify(Quor::Json::Value(text));
}

// The paths of the provider's refresh (with the fixture as the emulator host) and of the session.
inline const std::string tokenPath = "/securetoken.googleapis.com/v1/token";
inline const std::string sessionPath = "/api/auth/session";

// A script step answering `status` with `body`.
inline std::string statusReply(int status, const std::string& body = "{}")
{
    return R"({"status":)" + std::to_string(status) + R"(,"body":)" + jsonString(body) + "}";
}

// A script step of the provider answering a refresh: the new refresh token and an ID token for `uid` that
// differs by `serial`, valid for `lifetimeSeconds`.
inline std::string refreshReply(const std::string& refreshToken, int serial, const std::string& uid = "u1",
                                int lifetimeSeconds = 3600)
{
    const auto idToken = AuthEmulator::idTokenFor(uid, uid + "@example.com", serial);
    return statusReply(200, R"({"id_token":")" + idToken + R"(","refresh_token":")" + refreshToken +
                                R"(","user_id":")" + uid + R"(","expires_in":")" +
                                std::to_string(lifetimeSeconds) + R"("})");
}

} // namespace ostrel::Testing
