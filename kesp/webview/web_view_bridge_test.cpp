/*
 * Checks the bridge's text functions on their own, then the whole bridge against a fake host that
 * records scripts instead of running them. The bridge tests pass envelopes straight to onMessage,
 * pump the message loop until the answer is recorded, and decode that script with handedToPage.
 * Pumping is needed because commands and refusals are answered in a later turn, while events are
 * recorded during raise. Where a test expects that nothing more arrives, it pumps for a further 50
 * ms before it counts.
 */
#include "kesp/webview/web_view_bridge.h"

#include "kesp/testing/pump.h"

#include <gtest/gtest.h>

#include <limits>

namespace kesp::Graphics
{
namespace
{

TEST(WebViewBridgeText, QuotingEscapesOnlyWhatJsonNeeds)
{
    struct Case
    {
        std::string text;
        std::string quoted;
    };
    // The control-byte cases give an explicit length to the string constructor. Byte 0x7f and the
    // slash stay as they are, since only bytes below 0x20, quotes and backslashes are escaped, and
    // the two-byte UTF-8 letters pass through whole.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext", "\"line\\nnext\""},
        {std::string("\b\t\f\r", 4), "\"\\b\\t\\f\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"\x7f/slash", "\"\x7f/slash\""},
        {"caf\xc3\xa9 na\xc3\xafve", "\"caf\xc3\xa9 na\xc3\xafve\""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::quoteJsonString(c.text), c.quoted);
    }
}

// The JSON the page is handed by a reply or event script: the argument is a string literal of JSON text.
Quor::Json::Object handedToPage(const std::string& script, const std::string& function)
{
    const std::string prefix = "window.__kesp&&window.__kesp." + function + "(";
    EXPECT_TRUE(script.starts_with(prefix) && script.ends_with(");")) << script;
    // The expectation above does not stop the function, and a fatal assertion cannot be used in
    // one that returns a value. Leaving here keeps substr from running on a script of another
    // shape.
    if (!script.starts_with(prefix) || !script.ends_with(");"))
        return {};
    // Two parses undo the two layers of quoting: the first turns the string literal into the reply
    // text, the second reads that text. The 2 taken off is the closing ");".
    const auto literal = Quor::Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    return Quor::Json::parse(literal.asString()).asObject();
}

TEST(WebViewBridgeText, ReplyScriptsCarryTheGenerationTheTruncatedIdAndOneOutcome)
{
    Quor::Json::Object object;
    object["b"] = 2;
    object["__proto__"] = "x";
    const std::string failure = "unknown command: \"nope\"";
    // A pointer to an empty text is still a failure, unlike a null pointer, so the two must give
    // different replies.
    const std::string empty;
    struct Case
    {
        const char* name;
        double id;
        Quor::Json::Value result;
        const std::string* error;
        std::string reply;
    };
    // The expected texts have their keys in alphabetical order because the reply is parsed and
    // written again; replyScript itself puts the generation first. Ids go toward zero, 3.7 to 3
    // and -2.9 to -2, and 1e30 stops at the largest 64-bit integer. The "error" case passes 7 as
    // its result to show that a failure drops it.
    const Case cases[] = {
        {"object result", 1, Quor::Json::Value(object),  nullptr,
         R"({"error":null,"generation":"g1","id":1,"result":{"__proto__":"x","b":2}})"},
        {"null result", 3.7, Quor::Json::Value(), nullptr, R"({"error":null,"generation":"g1","id":3,"result":null})"},
        {"negative id", -2.9, Quor::Json::Value(true), nullptr, R"({"error":null,"generation":"g1","id":-2,"result":true})"},
        {"error", 5, Quor::Json::Value(7), &failure,
         R"({"error":"unknown command: \"nope\"","generation":"g1","id":5,"result":null})"},
        {"empty error", 6, Quor::Json::Value(), &empty,
         R"({"error":"Unknown error","generation":"g1","id":6,"result":null})"},
        {"huge id", 1e30, Quor::Json::Value(), nullptr,
         R"({"error":null,"generation":"g1","id":9223372036854775807,"result":null})"},
        {"tiny id", -1e30, Quor::Json::Value(), nullptr,
         R"({"error":null,"generation":"g1","id":-9223372036854775808,"result":null})"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), Quor::Json::Value(), nullptr,
         R"({"error":null,"generation":"g1","id":0,"result":null})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quor::Json::stringify(handedToPage(detail::replyScript("g1", c.id, c.result, c.error), "deliver")),
                  c.reply);
    }
}

TEST(WebViewBridgeText, EventScriptsCarryTheGenerationTheNameAndThePayload)
{
    // The newline and quotes are escaped once in the message and again in the script literal, so
    // both layers must be undone to get this text back.
    const Quor::Json::Value payload("line\n\"two\"");
    EXPECT_EQ(Quor::Json::stringify(handedToPage(detail::eventScript("g2", "sign\"In", &payload), "dispatch")),
              R"({"event":"sign\"In","generation":"g2","payload":"line\n\"two\""})");
    EXPECT_EQ(Quor::Json::stringify(handedToPage(detail::eventScript("g2", "tick", nullptr), "dispatch")),
              R"({"event":"tick","generation":"g2","payload":null})");
}

TEST(WebViewBridgeText, TheHeaderOfAnEnvelopeIsFoundWithoutReadingItsPayload)
{
    // 600 levels are more than the JSON reader accepts, as the refusal test below shows, but the
    // header scan only counts brackets and gets past them.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    struct Case
    {
        const char* name;
        std::string text;
        std::optional<std::string> generation;
        std::optional<double> id;
    };
    // A missing expected generation means no header at all, even where an id is present. In the
    // bracket case the scan must step over }] and an escaped quote inside a string. In the last
    // case the 70000-byte string does not end within the first 65536 bytes, so the generation
    // after it is never reached.
    const Case cases[] = {
        {"as the page writes it", R"({"generation":"ab12","id":7,"command":"x","payload":null})", "ab12", 7},
        {"id first, spaces", " { \"id\" : 3.5 , \"generation\" : \"cd\" } ", "cd", 3.5},
        {"a deep payload before the generation", R"({"id":2,"payload":)" + deep + R"(,"generation":"ef"})", "ef", 2},
        {"strings with brackets and escapes",
         R"({"payload":{"a":"}]\"\\","b":["{"]},"command":"\ud800","id":9,"generation":"gh"})", "gh", 9},
        {"a lone surrogate in a key", R"({"generation":"ij","\udc00":1,"id":4})", "ij", 4},
        {"no id", R"({"generation":"kl","command":"x"})", "kl", std::nullopt},
        {"no generation", R"({"id":1,"command":"x"})", std::nullopt, std::nullopt},
        {"a generation that is no string", R"({"generation":5,"id":1})", std::nullopt, std::nullopt},
        {"cut short", R"({"id":1,"payload":"never ends)", std::nullopt, std::nullopt},
        {"no object", R"(["generation","ab"])", std::nullopt, std::nullopt},
        {"past the first 64 KiB", R"({"payload":")" + std::string(70000, 'x') + R"(","generation":"mn","id":1})",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto header = detail::scanEnvelopeHeader(c.text);
        ASSERT_EQ(header.has_value(), c.generation.has_value());
        if (!header)
            continue;
        EXPECT_EQ(header->generation, *c.generation);
        // Compares the optionals themselves, so an id found where none is expected fails too.
        EXPECT_EQ(header->id, c.id);
    }
}

// A host with no page: keeps what would be evaluated in the trusted page.
struct FakeHost : ScriptHost
{
    void addUserScript(const std::string& source, bool) override { scripts.push_back(source); }
    // The handlers are discarded, so nothing arrives through the host and the tests call onMessage
    // themselves.
    void addScriptMessageHandler(const std::string&, std::function<void(const std::string&)>,
                                 OversizedScriptMessage = {}) override
    {
    }
    void removeScriptMessageHandler(const std::string&) override {}
    // Kept apart from the trusted scripts so that a test can show the bridge sent nothing this
    // way.
    void evaluateJavaScript(const std::string& script) override { untrusted.push_back(script); }
    void evaluateInTrustedPage(const std::string& script) override { evaluated.push_back(script); }
    void setDraggableFiles(std::vector<std::string>) override {}

    std::vector<std::string> scripts;
    std::vector<std::string> evaluated;
    std::vector<std::string> untrusted;
};

struct Progress
{
    Quor::Event<std::string> progress;
};
inline void reflectApi(Quor::ApiReflector& r, Progress&) { r.event<&Progress::progress>(); }

// The parts are spliced in without escaping: payload must already be JSON text, such as "\"mine\""
// for a string. That also lets a test pass in text the reader refuses.
std::string request(const std::string& generation, int id, const std::string& command, const std::string& payload = "null")
{
    return R"({"generation":")" + generation + R"(","id":)" + std::to_string(id) + R"(,"command":")" + command +
           R"(","payload":)" + payload + "}";
}

TEST(WebViewBridgeGenerations, AnswersAndEventsGoOnlyToThePageOnTopAndAReplacedPageNeverComesBack)
{
    FakeHost host;
    WebViewBridge bridge(host);
    Progress events;
    bridge.getBridge().bind(events);
    // Holds the first page's completion, so the test can choose to answer only after the reload.
    Quor::Detail::DoneCallback held;
    bridge.getBridge().commands.addAsyncCommand("hold", [&](const Quor::Json::Value&, Quor::Detail::DoneCallback done)
                                                { held = std::move(done); });
    bridge.getBridge().commands.addCommand("echo", [](const Quor::Json::Value& payload) { return payload; });

    // No generation is known yet, so this event is dropped and does not turn up later either.
    events.progress.raise("before any page");
    EXPECT_TRUE(host.evaluated.empty());

    bridge.onMessage(R"({"generation":"first","loaded":true})");
    events.progress.raise("one");
    ASSERT_EQ(host.evaluated.size(), 1u);
    EXPECT_EQ(handedToPage(host.evaluated[0], "dispatch").at("generation").asString(), "first");

    // The command starts in a later turn; held is set only once the loop has been pumped.
    bridge.onMessage(request("first", 1, "hold"));
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return bool(held); }));
    // The page reloads: its first call has id 1 again.
    bridge.onMessage(R"({"generation":"second","loaded":true})");
    // This answer belongs to generation "first" and id 1, while the current page is "second" and
    // is about to use id 1 itself. Only the generation tells the two calls apart.
    held(Quor::Json::Value("meant for the first page"), nullptr);
    bridge.onMessage(request("second", 1, "echo", "\"mine\""));
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return host.evaluated.size() >= 2; }));
    // Gives a wrongly delivered answer time to show up. Exactly two scripts may exist: the event
    // "one" and the reply to "second".
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    ASSERT_EQ(host.evaluated.size(), 2u);
    const auto reply = handedToPage(host.evaluated[1], "deliver");
    EXPECT_EQ(reply.at("generation").asString(), "second");
    EXPECT_EQ(reply.at("result").asString(), "mine");

    // A late message of the first page neither runs nor takes the events over.
    bridge.onMessage(request("first", 2, "echo", "\"late\""));
    bridge.onMessage(R"({"id":3,"command":"echo"})");
    // If the late message had been adopted, this event would carry "first". The third script also
    // shows that neither message above was answered.
    events.progress.raise("two");
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    ASSERT_EQ(host.evaluated.size(), 3u);
    EXPECT_EQ(handedToPage(host.evaluated[2], "dispatch").at("generation").asString(), "second");
    EXPECT_TRUE(host.untrusted.empty());
}

TEST(WebViewBridgeGenerations, AMessageTheReaderRefusesIsAnsweredWithTheReason)
{
    FakeHost host;
    WebViewBridge bridge(host);
    int runs = 0;
    bridge.getBridge().commands.addCommand("echo", [&](const Quor::Json::Value& payload) { ++runs; return payload; });
    // The payload alone is as long as the limit, so the envelope around it takes the message over.
    // Its generation and id stand at the front, where the header scan finds them.
    std::string oversized = request("g", 4, "echo", "\"" + std::string(maxPageMessageBytes, 'x') + "\"");
    struct Case
    {
        const char* name;
        std::string text;
        const char* reason;
    };
    // The raw literals pass the surrogate escapes on as written, so it is the JSON reader that
    // meets them. The first three cases fail in the reader, the fourth before it, and the rest
    // parse but name no usable command.
    const Case cases[] = {
        {"lone surrogate in text", request("g", 1, "echo", R"("\ud800")"), "surrogate"},
        {"lone surrogate in a key", request("g", 2, "echo", R"({"\udc00":1})"), "surrogate"},
        {"600 levels", request("g", 3, "echo", std::string(600, '[') + std::string(600, ']')), "nesting too deep"},
        {"over 16 MiB", std::move(oversized), "over the limit of 16777216"},
        // As kesp.invoke(42), invoke(), invoke(null), invoke({a: 1}) and their kin reach native code.
        {"a number for a command", R"({"generation":"g","id":5,"command":42,"payload":null})", "the command is a number"},
        {"no command", R"({"generation":"g","id":6,"payload":null})", "no command"},
        {"null for a command", R"({"generation":"g","id":7,"command":null,"payload":null})", "the command is null"},
        {"an object for a command", R"({"generation":"g","id":8,"command":{"a":1}})", "the command is an object"},
        {"an array for a command", R"({"generation":"g","id":9,"command":["echo"]})", "the command is an array"},
        {"a boolean for a command", R"({"generation":"g","id":10,"command":true})", "the command is a boolean"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case reads the first recorded script, so the previous case's answer has to go
        // first.
        host.evaluated.clear();
        bridge.onMessage(c.text);
        ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !host.evaluated.empty(); }));
        const auto reply = handedToPage(host.evaluated[0], "deliver");
        EXPECT_EQ(reply.at("generation").asString(), "g");
        EXPECT_EQ(Quor::Json::stringify(reply.at("result")), "null");
        EXPECT_NE(reply.at("error").asString().find(c.reason), std::string::npos) << reply.at("error").asString();
        EXPECT_TRUE(reply.at("error").asString().starts_with("refused message: "));
    }
    // None of the refused messages reached the handler, though several named a bound command.
    EXPECT_EQ(runs, 0);
    // Without a generation or an id there is no one to answer; the page's announcement of itself asks nothing.
    host.evaluated.clear();
    // The first message has no generation and the second no id, so refuse drops both. The third is
    // well formed and only names its page.
    bridge.onMessage(R"({"id":5,"command":"echo","payload":"\ud800"})");
    bridge.onMessage(R"({"generation":"g","command":"echo","payload":"\ud800"})");
    bridge.onMessage(R"({"generation":"g","loaded":true})");
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(host.evaluated.empty());
}

TEST(WebViewBridgeHolding, HeldRequestsRunInOrderOnceReleasedAndTheOverflowIsAnsweredAtOnce)
{
    FakeHost host;
    WebViewBridge bridge(host);
    bridge.holdRequests();
    // The page asks before any command is bound, as a page started ahead of its window does.
    for (int id = 1; id <= int(maxHeldPageMessages) + 1; ++id)
        bridge.onMessage(request("g", id, "echo", std::to_string(id)));
    // Of 257 requests the first 256 wait, so the one answer at this point is the refusal of id
    // 257. It comes although nothing has been released.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return !host.evaluated.empty(); }));
    kesp::Testing::pumpFor(std::chrono::milliseconds(50));
    ASSERT_EQ(host.evaluated.size(), 1u);
    const auto refused = handedToPage(host.evaluated[0], "deliver");
    EXPECT_EQ(refused.at("id").asNumber(), double(maxHeldPageMessages) + 1);
    EXPECT_TRUE(refused.at("error").asString().starts_with("refused message: ")) << refused.at("error").asString();

    std::vector<int> ran;
    // Bound only now: held requests are not looked up until release, so they find this handler. It
    // runs on the message thread by default, so ran needs no lock.
    bridge.getBridge().commands.addCommand("echo", [&](const Quor::Json::Value& payload) {
        ran.push_back(int(payload.asNumber()));
        return payload;
    });
    bridge.releaseRequests();
    // The refusal already recorded plus 256 replies make 257.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return host.evaluated.size() == maxHeldPageMessages + 1; }));
    ASSERT_EQ(ran.size(), maxHeldPageMessages);
    // The payload of each request is its own id, so ran must read 1 to 256 in the order of
    // arrival.
    for (size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i], int(i) + 1);
    // Index 0 is still the refusal, so the first released request is answered at index 1.
    const auto first = handedToPage(host.evaluated[1], "deliver");
    EXPECT_EQ(first.at("id").asNumber(), 1);
    EXPECT_EQ(first.at("result").asNumber(), 1);

    // Released, a request runs as it comes.
    bridge.onMessage(request("g", 900, "echo", "900"));
    // ran holds the 256 released requests and this one; the refused request never ran.
    ASSERT_TRUE(kesp::Testing::pumpUntil([&] { return ran.size() == maxHeldPageMessages + 1; }));
    EXPECT_EQ(ran.back(), 900);
}

} // namespace
} // namespace kesp::Graphics
