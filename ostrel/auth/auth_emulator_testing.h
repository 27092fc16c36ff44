// The identity provider's own emulator (npm firebase-tools, pinned in testing/emulator and installed by
// scripts/install-deps) for the token client's tests and benchmarks. It takes seconds to start, so a
// program starts one on first use and keeps it; tests reset its accounts instead. It runs in a folder of its
// own, which is also its home, on free loopback ports, and reaches nothing beyond loopback.
//
//     std::string why;
//     auto* emulator = AuthEmulator::shared(why);
//     if (!emulator) GTEST_SKIP() << why;
//     ScopedVariable host("FIREBASE_AUTH_EMULATOR_HOST", emulator->hostAndPort());
#pragma once

#include "kesp/http/client.h"
#include "kesp/http/request.h"
#include "kesp/http/testing/peers.h"
#include "kesp/testing/child_process.h"
#include "kesp/testing/temporary_folder.h"
#include "quor/json.h"
#include "quor/json_reflector.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::Testing
{

struct EmulatorOobCode
{
    std::string email;
    std::string oobCode;
    std::string oobLink;
    std::string requestType;
};
QUOR_RECORD(EmulatorOobCode, email, oobCode, oobLink, requestType)

struct EmulatorOobCodes
{
    std::vector<EmulatorOobCode> oobCodes;
};
QUOR_RECORD(EmulatorOobCodes, oobCodes)

class AuthEmulator
{
public:
    static constexpr const char* project = "demo-ostrel";

    // The program's emulator, started on the first call. Null, with `why` saying so, when Node.js is not on
    // this machine; throws when Node.js is here and the emulator is missing or does not start, and again at
    // every later call without a second try, so a broken emulator costs one wait, not one per test.
    static AuthEmulator* shared(std::string& why)
    {
        static std::unique_ptr<AuthEmulator> instance;
        static std::string missing;
        static std::string failure;
        if (!failure.empty())
            throw std::runtime_error(failure);
        if (!instance && missing.empty())
        {
            try
            {
                if (std::filesystem::exists(firebaseProgram()))
                    instance.reset(new AuthEmulator());
                else if (kesp::HTTP::Testing::runCommand("command -v node && command -v npm").exitCode != 0)
                    missing =
                        "Node.js and npm are not installed, so neither is the identity-provider emulator";
                else
                    throw std::runtime_error(
                        "the identity-provider emulator is not installed: run scripts/install-deps");
            }
            catch (const std::exception& error)
            {
                failure = error.what();
                throw;
            }
        }
        why = missing;
        return instance.get();
    }

    std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(authPort); }
    std::string url(const std::string& path) const { return "http://" + hostAndPort() + path; }

    // Forgets every account and pending code.
    void reset() const
    {
        kesp::HTTP::Request request(url(std::string("/emulator/v1/projects/") + project + "/accounts"));
        request.method = "DELETE";
        expectOk(kesp::HTTP::request(request), "reset");
    }

    // An unsigned JWT the emulator takes as a Google ID token for the account `sub`.
    static std::string googleIdToken(const std::string& sub, const std::string& email)
    {
        const auto claims = Quor::Json::Object{{"sub", Quor::Json::Value(sub)},
                                               {"email", Quor::Json::Value(email)},
                                               {"email_verified", Quor::Json::Value(true)}};
        return base64Url(R"({"alg":"none","typ":"JWT"})") + "." +
               base64Url(Quor::Json::stringify(Quor::Json::Value(claims))) + ".";
    }

    // An unsigned JWT shaped like the provider's own ID tokens, naming the user by "user_id", for a scripted
    // peer that plays the provider.
    static std::string idTokenFor(const std::string& uid, const std::string& email, int serial = 0)
    {
        const auto claims = Quor::Json::Object{{"user_id", Quor::Json::Value(uid)},
                                               {"email", Quor::Json::Value(email)},
                                               {"serial", Quor::Json::Value(serial)}};
        return base64Url(R"({"alg":"none","typ":"JWT"})") + "." +
               base64Url(Quor::Json::stringify(Quor::Json::Value(claims))) + ".";
    }

    // Asks for a sign-in link for `email` and returns the link the emulator would have mailed.
    std::string signInLink(const std::string& email) const
    {
        kesp::HTTP::Request send(url("/identitytoolkit.googleapis.com/v1/accounts:sendOobCode?key=k"),
                                 R"({"requestType":"EMAIL_SIGNIN","email":)" +
                                     Quor::Json::stringify(Quor::Json::Value(email)) +
                                     R"(,"continueUrl":"http://localhost/done"})");
        send.method = "POST";
        send.headers["Content-Type"] = "application/json";
        expectOk(kesp::HTTP::request(send), "sendOobCode");
        EmulatorOobCodes codes;
        Quor::fromJsonText(kesp::HTTP::request(kesp::HTTP::Request(url(std::string("/emulator/v1/projects/") +
                                                                       project + "/oobCodes")))
                               .body,
                           codes);
        for (auto it = codes.oobCodes.rbegin(); it != codes.oobCodes.rend(); ++it)
            if (it->email == email && it->requestType == "EMAIL_SIGNIN")
                return it->oobLink;
        throw std::runtime_error("the emulator keeps no sign-in link for " + email);
    }

    // Administrator calls on an account, as the emulator takes them from its owner.
    void deleteAccount(const std::string& uid) const
    {
        admin("accounts:delete", R"({"localId":")" + uid + R"("})");
    }
    void disableAccount(const std::string& uid) const
    {
        admin("accounts:update", R"({"localId":")" + uid + R"(","disableUser":true})");
    }

    ~AuthEmulator() = default;

private:
    AuthEmulator()
    {
        // A port found free may be taken before the emulator binds it; a fresh set is tried then. A loaded
        // machine can take many times the usual four seconds, but all tries end within the test time-out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        std::string failure;
        for (int attempt = 0; attempt < 3 && std::chrono::steady_clock::now() < deadline; ++attempt)
        {
            failure = start(deadline);
            if (failure.empty())
                return;
        }
        throw std::runtime_error("the identity-provider emulator did not start: " + failure);
    }

    static std::filesystem::path firebaseProgram()
    {
        return std::filesystem::path(OSTREL_AUTH_EMULATOR_DIR) / "node_modules" / ".bin" / "firebase";
    }

    // Starts the emulator and waits for it to say it is ready; the reason when it did not.
    std::string start(std::chrono::steady_clock::time_point deadline)
    {
        process.reset();
        folder = std::make_unique<kesp::Testing::TemporaryFolder>();
        std::set<int> ports;
        while (ports.size() < 3)
            ports.insert(kesp::HTTP::Testing::findFreePort());
        auto port = ports.begin();
        authPort = *port++;
        const int hubPort = *port++;
        const int loggingPort = *port;
        const auto dir = folder->path().string();
        kesp::HTTP::Testing::writeFile(
            dir + "/firebase.json", R"({"emulators":{"auth":{"host":"127.0.0.1","port":)" +
                                        std::to_string(authPort) + R"(},"hub":{"host":"127.0.0.1","port":)" +
                                        std::to_string(hubPort) +
                                        R"(},"logging":{"host":"127.0.0.1","port":)" +
                                        std::to_string(loggingPort) + R"(},"ui":{"enabled":false}}})");
        // CI=1 and NO_UPDATE_NOTIFIER keep the tool from asking the internet for news and updates.
        process = std::make_unique<kesp::Testing::ChildProcess>(
            std::vector<std::string>{"env", "-C", dir, "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/.config",
                                     "XDG_CACHE_HOME=" + dir + "/.cache", "CI=1", "NO_UPDATE_NOTIFIER=1",
                                     "sh", "-c", "exec \"$@\" >emulator.log 2>&1", "sh",
                                     firebaseProgram().string(), "emulators:start", "--only", "auth",
                                     "--project", project},
            kesp::Testing::ChildProcess::Output::discarded, kesp::Testing::ChildProcess::Output::discarded);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (exited(process->pid()))
                return "it ended early: " + logTail();
            kesp::HTTP::Request probe(url("/"));
            probe.connectTimeoutMs = 2000;
            probe.totalTimeoutMs = 5000;
            if (isReady(kesp::HTTP::request(probe).body))
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "it was not ready in time: " + logTail();
    }

    static bool isReady(const std::string& body)
    {
        const auto json = Quor::Json::parseOrNull(body);
        if (!json.isObject())
            return false;
        const auto* auth = Quor::Json::find(json.asObject(), "authEmulator");
        if (!auth || !auth->isObject())
            return false;
        const auto* ready = Quor::Json::find(auth->asObject(), "ready");
        return ready && ready->isBool() && ready->asBool();
    }

    // True once the process has ended (a zombie not yet collected counts).
    static bool exited(pid_t pid) { return !kesp::Testing::processRuns(pid); }

    std::string logTail() const
    {
        const auto log = kesp::HTTP::Testing::readFile(folder->path() / "emulator.log");
        return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
    }

    void admin(const std::string& call, const std::string& body) const
    {
        kesp::HTTP::Request request(
            url("/identitytoolkit.googleapis.com/v1/projects/" + std::string(project) + "/" + call), body);
        request.method = "POST";
        request.headers["Content-Type"] = "application/json";
        request.headers["Authorization"] = "Bearer owner";
        expectOk(kesp::HTTP::request(request), call);
    }

    static void expectOk(const kesp::HTTP::Response& reply, const std::string& what)
    {
        if (reply.status != 200)
            throw std::runtime_error("the emulator refused " + what + " (" + std::to_string(reply.status) +
                                     "): " + reply.error + reply.body);
    }

    static std::string base64Url(const std::string& bytes)
    {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        unsigned value = 0;
        int bits = 0;
        for (const unsigned char byte : bytes)
        {
            value = (value << 8) | byte;
            bits += 8;
            while (bits >= 6)
            {
                bits -= 6;
                out += alphabet[(value >> bits) & 63];
            }
        }
        if (bits > 0)
            out += alphabet[(value << (6 - bits)) & 63];
        return out;
    }

    std::unique_ptr<kesp::Testing::TemporaryFolder> folder;
    std::unique_ptr<kesp::Testing::ChildProcess> process;
    int authPort = 0;
};

} // namespace ostrel::Testing
