// JSON parse and write throughput of Quor against nlohmann-json and RapidJSON on the same inputs:
// (a) a catalogue-like document of about 5 MB, its keys in our writer's sorted order and, as servers and
// editors write it, in no order; (b) 10,000 small RPC envelopes parsed and written one by one.
#include "quor/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// Steps a 64-bit linear congruential generator once per digit, so the same seed gives the same
// text on every run. A length of zero or less gives an empty string.
std::string hexOf(std::uint64_t seed, int length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; ++i)
    {
        // Unsigned overflow wraps modulo 2^64, which the generator relies on; a signed type would
        // make this undefined.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Takes bits 59 to 62, since the low bits of such a generator repeat after short periods.
        // The mask keeps the index within 0 to 15.
        text += digits[(seed >> 59) & 15];
    }
    return text;
}

// Products with variants per platform, download URLs, checksums, sizes, ratings and descriptions: the
// mix of strings, integers, doubles, nesting and escapes of the hub's catalogue and manifest.
const std::string& catalogueText()
{
    // The lambda runs on the first call only. Later calls return the same string, so references to
    // it stay valid and benchmarks given this text parse identical bytes.
    static const std::string text = []
    {
        Quor::Json::Array products;
        // One product is added per pass, so `i` runs from 0 to 4199 and also serves as the
        // product's number.
        for (int i = 0; products.size() < 4200; ++i)
        {
            Quor::Json::Array variants;
            for (const char* platform : {"macos", "windows", "linux"})
            {
                for (const char* arch : {"arm64", "x86_64"})
                {
                    // The checksum seed adds the first letters of platform and arch to i * 31. For
                    // i = 0 the six seeds are 206, 229, 216, 239, 205 and 228; no two differ by
                    // 31, so no seed recurs in another product. The size is computed as int before
                    // the cast and peaks at 34,251,881, well within range.
                    variants.push_back(Quor::Json::Object{
                        {"platform", platform},
                        {"arch", arch},
                        {"url", "https://downloads.example.com/products/" + std::to_string(i) + "/" +
                                    platform + "-" + arch + ".zip"},
                        {"sha256", hexOf(std::uint64_t(i) * 31 + platform[0] + arch[0], 64)},
                        {"size", std::int64_t(1000000 + i * 7919)},
                    });
                }
            }
            // Fields vary with `i` by different moduli, so neighbouring products differ. For i =
            // 20 the kind is "app", the version "6.7.20", the rating about 3.55 and the price
            // about 69.99. The quotes in the name and the tab and line break in the description
            // make writers escape and parsers unescape.
            products.push_back(Quor::Json::Object{
                {"id", "com.example.product" + std::to_string(i)},
                {"name", "Product \"" + std::to_string(i) + "\" Synth"},
                {"kind", i % 3 == 0 ? "plugin" : "app"},
                {"version", std::to_string(i % 7) + "." + std::to_string(i % 13) + "." + std::to_string(i)},
                {"rating", 3.25 + (i % 17) * 0.1},
                {"price", 49.99 + i},
                {"backgroundUpdate", i % 2 == 0},
                {"channel", nullptr},
                {"description",
                 "A warm analogue voice with\ttabs, line\nbreaks and unicode \xC3\xA9\xE2\x82\xAC."},
                {"tags", Quor::Json::Array{"synth", "analog", "poly", "bass"}},
                {"variants", std::move(variants)},
            });
        }
        return Quor::Json::stringify(Quor::Json::Object{{"products", std::move(products)}, {"schema", 3}});
    }();
    return text;
}

// Writes `value` as compact JSON with every object's members in a scrambled order that differs from object
// to object, as a server or an editor may write them.
void writeScrambled(std::string& out, const Quor::Json::Value& value, std::uint64_t& seed)
{
    // Arrays keep their order, because it is part of a JSON value's meaning. Only object members
    // may move without changing the document.
    if (value.isArray())
    {
        out += '[';
        for (std::size_t i = 0; i < value.asArray().size(); ++i)
        {
            if (i)
                out += ',';
            // `seed` goes down by reference, so the generator carries on from one nested object to
            // the next instead of repeating the same shuffle.
            writeScrambled(out, value.asArray()[i], seed);
        }
        out += ']';
    }
    else if (value.isObject())
    {
        // Shuffling pointers leaves the const object untouched and copies no member. They must
        // point into `value` itself, which stays unchanged during the call.
        std::vector<const Quor::Json::Object::value_type*> members;
        for (const auto& member : value.asObject())
            members.push_back(&member);
        // A Fisher-Yates shuffle from the back: with three members, i is 3 and then 2, and slot i
        // - 1 swaps with one of slots 0 to i - 1, possibly itself. Objects with fewer than two
        // members skip the loop and leave the seed as it was.
        for (std::size_t i = members.size(); i > 1; --i)
        {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            std::swap(members[i - 1], members[(seed >> 33) % i]);
        }
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i)
        {
            if (i)
                out += ',';
            // Wrapping the key in a Value lets the library's writer quote and escape it like any
            // other string.
            Quor::Json::writeValue(out, Quor::Json::Value(members[i]->first), 0, 0);
            out += ':';
            writeScrambled(out, members[i]->second, seed);
        }
        out += '}';
    }
    else
    {
        // Strings, numbers, booleans and null need no reordering, so the library writes them
        // directly.
        Quor::Json::writeValue(out, value, 0, 0);
    }
}

// Parses catalogueText() and writes it again, so both texts hold the same data and a difference in
// parse time comes from member order. The fixed seed gives the same order on every run.
const std::string& unsortedCatalogueText()
{
    static const std::string text = []
    {
        std::string out;
        std::uint64_t seed = 42;
        writeScrambled(out, Quor::Json::parse(catalogueText()), seed);
        return out;
    }();
    return text;
}

// Builds the batch once and keeps it, so parse and write benchmarks of all three libraries share
// the same texts.
const std::vector<std::string>& envelopeTexts()
{
    static const std::vector<std::string> texts = []
    {
        std::vector<std::string> all;
        for (int i = 0; i < 10000; ++i)
        {
            // For i = 7 this gives id 8, "appHub.getState", product 7, force false and attempt 3.
            // The id is passed as a double and the attempt as an int; product numbers repeat after
            // 300 envelopes.
            Quor::Json::Value envelope(Quor::Json::Object{
                {"id", double(i + 1)},
                {"command", i % 2 ? "appHub.getState" : "appHub.installProduct"},
                {"payload", Quor::Json::Object{{"id", "com.example.product" + std::to_string(i % 300)},
                                               {"force", i % 5 == 0},
                                               {"attempt", i % 4}}},
            });
            all.push_back(Quor::Json::stringify(envelope));
        }
        return all;
    }();
    return texts;
}

// The size of one pass over the batch; multiplied by the iteration count, it gives the bytes
// behind the reported throughput.
std::int64_t envelopeBytes()
{
    std::int64_t total = 0;
    for (const auto& text : envelopeTexts())
        total += std::int64_t(text.size());
    return total;
}

// --- Catalogue --------------------------------------------------------------------------------------------

using TextSource = const std::string& (*)();

// `source` is called before the loop, so building the text is not timed. The parsed value is a
// temporary that dies within its iteration, so freeing it is part of the measured time.
void catalogueParseQuor(benchmark::State& state, TextSource source)
{
    const std::string& text = source();
    for (auto _ : state)
        benchmark::DoNotOptimize(Quor::Json::parse(text));
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

void catalogueParseNlohmann(benchmark::State& state, TextSource source)
{
    const std::string& text = source();
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

void catalogueParseRapidJson(benchmark::State& state, TextSource source)
{
    const std::string& text = source();
    for (auto _ : state)
    {
        // A new document per iteration makes RapidJSON pay for allocating and freeing its memory,
        // as the other two do. Parse leaves the source text unmodified, so it can be read again
        // next time.
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(document.HasParseError());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

// Parsing happens once, before the loop, so only writing is timed. All three catalogue writers
// count the length of catalogueText(), not of their own output, so their rates compare time for
// the same document.
void catalogueWriteQuor(benchmark::State& state)
{
    const Quor::Json::Value value = Quor::Json::parse(catalogueText());
    for (auto _ : state)
        benchmark::DoNotOptimize(Quor::Json::stringify(value));
    state.SetBytesProcessed(state.iterations() * std::int64_t(catalogueText().size()));
}

void catalogueWriteNlohmann(benchmark::State& state)
{
    const nlohmann::json value = nlohmann::json::parse(catalogueText());
    for (auto _ : state)
        benchmark::DoNotOptimize(value.dump());
    state.SetBytesProcessed(state.iterations() * std::int64_t(catalogueText().size()));
}

void catalogueWriteRapidJson(benchmark::State& state)
{
    rapidjson::Document document;
    document.Parse(catalogueText().data(), catalogueText().size());
    for (auto _ : state)
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        // Copying the buffer into a std::string ends with the same kind of result as stringify and
        // dump; the copy is part of the measured time.
        benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(catalogueText().size()));
}

// --- Envelopes --------------------------------------------------------------------------------------------

void envelopesParseQuor(benchmark::State& state)
{
    // One iteration covers the whole batch, so a reported 5 ms would mean 0.5 microseconds per
    // envelope.
    for (auto _ : state)
        for (const auto& text : envelopeTexts())
            benchmark::DoNotOptimize(Quor::Json::parse(text));
    state.SetBytesProcessed(state.iterations() * envelopeBytes());
}

void envelopesParseNlohmann(benchmark::State& state)
{
    for (auto _ : state)
        for (const auto& text : envelopeTexts())
            benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(state.iterations() * envelopeBytes());
}

void envelopesParseRapidJson(benchmark::State& state)
{
    for (auto _ : state)
    {
        for (const auto& text : envelopeTexts())
        {
            // The document is created per envelope, not per batch, so its setup and release count
            // towards each small parse.
            rapidjson::Document document;
            document.Parse(text.data(), text.size());
            benchmark::DoNotOptimize(document.HasParseError());
        }
    }
    state.SetBytesProcessed(state.iterations() * envelopeBytes());
}

void envelopesWriteQuor(benchmark::State& state)
{
    // The values are held ready before timing starts, so the loop measures writing alone.
    std::vector<Quor::Json::Value> values;
    for (const auto& text : envelopeTexts())
        values.push_back(Quor::Json::parse(text));
    for (auto _ : state)
        for (const auto& value : values)
            benchmark::DoNotOptimize(Quor::Json::stringify(value));
    state.SetBytesProcessed(state.iterations() * envelopeBytes());
}

void envelopesWriteNlohmann(benchmark::State& state)
{
    std::vector<nlohmann::json> values;
    for (const auto& text : envelopeTexts())
        values.push_back(nlohmann::json::parse(text));
    for (auto _ : state)
        for (const auto& value : values)
            benchmark::DoNotOptimize(value.dump());
    state.SetBytesProcessed(state.iterations() * envelopeBytes());
}

void envelopesWriteRapidJson(benchmark::State& state)
{
    // A RapidJSON document cannot be copied, so the vector gets its full size first and each
    // element is parsed in place.
    std::vector<rapidjson::Document> documents(envelopeTexts().size());
    for (std::size_t i = 0; i < documents.size(); ++i)
        documents[i].Parse(envelopeTexts()[i].data(), envelopeTexts()[i].size());
    for (auto _ : state)
    {
        for (const auto& document : documents)
        {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            document.Accept(writer);
            benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
        }
    }
    state.SetBytesProcessed(state.iterations() * envelopeBytes());
}

} // namespace

// The capture adds "sorted" to the benchmark's name and passes the function itself, so the text is
// built only when a benchmark calls it.
BENCHMARK_CAPTURE(catalogueParseQuor, sorted, catalogueText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(catalogueParseRapidJson, sorted, catalogueText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(catalogueParseNlohmann, sorted, catalogueText)->Unit(benchmark::kMillisecond);
// The same three functions run on the scrambled text, so each library can be compared with its own
// sorted figure.
BENCHMARK_CAPTURE(catalogueParseQuor, unsorted, unsortedCatalogueText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(catalogueParseRapidJson, unsorted, unsortedCatalogueText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(catalogueParseNlohmann, unsorted, unsortedCatalogueText)->Unit(benchmark::kMillisecond);
BENCHMARK(catalogueWriteQuor)->Unit(benchmark::kMillisecond);
BENCHMARK(catalogueWriteRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(catalogueWriteNlohmann)->Unit(benchmark::kMillisecond);
// Here the millisecond figures are for all 10,000 envelopes together.
BENCHMARK(envelopesParseQuor)->Unit(benchmark::kMillisecond);
BENCHMARK(envelopesParseRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(envelopesParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(envelopesWriteQuor)->Unit(benchmark::kMillisecond);
BENCHMARK(envelopesWriteRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(envelopesWriteNlohmann)->Unit(benchmark::kMillisecond);
