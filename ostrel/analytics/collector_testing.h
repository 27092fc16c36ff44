// The collection service's stand-in for the analytics tests: our python server on a loopback port of its
// own, answering every request as told and recording each one, so a test reads what really went out.
#pragma once

#include "kesp/http/testing/peers.h"
#include "quor/json.h"

#include <sstream>
#include <string>
#include <vector>

namespace ostrel::analytics::Testing
{

struct RecordedRequest
{
    std::string path;
    std::string authorization;
    std::string contentType;
    std::string raw;
    // As python's json module read it; null when the body was no JSON.
    Quor::Json::Value body;
};

class Collector
{
public:
    // `answer`: a status such as "200" or "401", "stall" for a server that never answers, "slow" for one
    // that answers 200 after up to 0.3 s, or "redirect=<base>" for a 307 to the same path under <base>.
    explicit Collector(const std::string& answer = "200")
        : process(std::vector<std::string>{"python3", std::string(KESP_SOURCE_DIR) +
                                                          "/ostrel/analytics/testing/collector.py",
                                           recordPath(), answer}),
          boundPort(kesp::HTTP::Testing::readPortLine(process))
    {
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(boundPort); }
    // One JSON line per request, appended once the request has been read whole.
    std::string recordPath() const { return scratch / "requests.jsonl"; }

    std::vector<RecordedRequest> requests() const
    {
        std::vector<RecordedRequest> result;
        // A long record reaches the file in several writes; only lines the stand-in has finished count, so
        // a look while a batch is still arriving sees whole requests and fewer of them.
        std::string text = kesp::HTTP::Testing::readFile(scratch / "requests.jsonl");
        text.erase(text.find_last_of('\n') + 1);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
        {
            const auto entry = Quor::Json::parse(line).asObject();
            result.push_back({entry.at("path").asString(), entry.at("authorization").asString(),
                              entry.at("contentType").asString(), entry.at("raw").asString(), entry.at("body")});
        }
        return result;
    }

private:
    kesp::Testing::TemporaryFolder scratch;
    kesp::Testing::ChildProcess process;
    int boundPort;
};

} // namespace ostrel::analytics::Testing
