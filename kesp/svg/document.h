// SVG text to an element tree, and path data to path geometry. The reader is deliberately small: a
// prolog, elements, attributes, text and comments; no namespaces, entities or CDATA sections. It never
// fails loudly: malformed markup gives whatever the reading rules make of it. Processor code, any thread.
//
//   auto root = kesp::SVG::parse(text.data(), text.size());   // std::nullopt without an element
//   root->tag;                    // "svg" (also for "svg:svg": prefixes are dropped)
//   kesp::GPUWidgets::Path path;
//   kesp::SVG::parsePathData("M0 0h10v10z", path);             // one closed contour of three points
#pragma once

#include "kesp/svg/gpuwidgets/path.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesp::SVG
{
struct SVGElement
{
    std::string tag; // the local name: the part after the first colon
    // Local attribute name to the value exactly as written (no entity decoding, no normalisation).
    std::unordered_map<std::string, std::string> attributes;
    std::vector<SVGElement> children;
    // Every text run directly inside, each without its leading whitespace, joined in document order.
    std::string text;
};

// Documents nest no deeper: the reader treats the text as ending at a deeper element, because every
// later walk over the tree (and its destruction) recurses.
constexpr int maxElementDepth = 256;

// The first element of the text with its subtree, or none when the text has no element start.
std::optional<SVGElement> parse(const char* data, size_t length);

// A read position in a value; every reader of attribute values advances one.
struct TextCursor
{
    TextCursor() = default;
    explicit TextCursor(std::string_view text)
        : data(text.data())
        , length(text.size())
    {
    }

    bool atEnd() const { return position >= length; }
    char peek() const { return atEnd() ? '\0' : data[position]; }

    const char* data = nullptr;
    size_t length = 0;
    uint32_t position = 0;
};

// The six ASCII whitespace bytes; bytes from 0x80 are never whitespace.
bool isWhitespace(char c);
// A digit, "+", "-" or ".": the test for "another number follows".
bool startsNumber(char c);
void skipWhitespace(TextCursor& cursor);
void skipWhitespaceAndCommas(TextCursor& cursor);

// One SVG number after whitespace and commas. 0 when nothing was scanned (the position stays after the
// separators), and 0 for a scanned token that does not convert or is not finite (a lone sign or point,
// 1e39), the position moving past the token.
float readNumber(TextCursor& cursor);

// The number at the start of the text (leading whitespace skipped, a unit suffix ignored), in the C
// locale; none when there is none or it is not finite.
std::optional<float> leadingNumber(std::string_view text);

// Appends the geometry of path data to the path, flattening quadratic curves to its tolerance.
// Characters the grammar does not use are skipped. It stops at the end of the data, or false as soon as
// it has added more than `pointLimit` points (the segment that passed the limit stays).
bool parsePathData(const std::string& d, GPUWidgets::Path& path,
                   int64_t pointLimit = std::numeric_limits<int64_t>::max());
} // namespace kesp::SVG
