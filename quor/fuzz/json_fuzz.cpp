// libFuzzer target for the JSON reader: any input either parses or is refused with a ParseError, and what
// parses is written stably (writing, reading and writing again gives the same text).
#include "quor/json.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try
    {
        const Quor::Json::Value value = Quor::Json::parse(text);
        for (int indent : {0, 2})
        {
            const std::string written = Quor::Json::stringify(value, indent);
            if (Quor::Json::stringify(Quor::Json::parse(written), indent) != written)
                std::abort();
        }
    }
    catch (const Quor::Json::ParseError&)
    {
    }
    return 0;
}
