// Small text utilities of the framework: UTF-8 decoding, ASCII trimming and case folding, splitting
// and joining, a tolerant float parser and Base64 decoding. Used by the HTTP layer (header names),
// the SVG parser, the shader code generator and the crash reporter. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu/vector.h"

namespace kesp::Strings
{
// Decodes UTF-8 into code points. Never fails: a malformed, overlong, surrogate or out-of-range
// sequence becomes U+FFFD.
std::wstring toUtf32(std::string_view utf8);

// One character of decodeUtf8 and the byte offset where its sequence starts.
struct DecodedCharacter
{
    char32_t codePoint = 0;
    std::int32_t byteOffset = 0;
};

// toUtf32's code points with their byte offsets: a stray continuation byte, a lead from 0xF8, a cut or
// broken sequence is one U+FFFD for its lead byte alone (decoding resumes with the next byte); an
// overlong form, a surrogate or a value past U+10FFFF is one U+FFFD for the whole sequence.
std::vector<DecodedCharacter> decodeUtf8(std::string_view utf8);

// Whether the text is well-formed UTF-8: no sequence decodeUtf8 would replace.
bool isValidUtf8(std::string_view utf8);
// The text with each sequence decodeUtf8 would replace written as U+FFFD; well-formed text comes back as it
// was, without a copy. Needs no buffer beyond the result.
std::string toValidUtf8(std::string utf8);

// Without leading and trailing spaces, tabs, carriage returns and line feeds (only these four bytes).
std::string trim(std::string_view text);
// The same, as a view into `text`, for readers that only compare or copy what is left.
std::string_view trimView(std::string_view text);

// ASCII case folding; other bytes are unchanged.
std::string toLowerCase(std::string_view text);
std::string toUpperCase(std::string_view text);

// Equal lengths and equal ASCII-lower-cased bytes (HTTP header names).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Splits at each separator. With a maximum part count of at least 1, the last part holds the rest of
// the text; below 1 there is no limit. "a,b," gives "a", "b", ""; an empty text gives one empty part.
Zu::Vector<std::string> split(std::string_view text, char separator, int maxParts = 0);

// The parts with the separator between neighbours; no parts give "".
std::string join(const Zu::Vector<std::string>& parts, std::string_view separator);

// The float at the start of the text (leading white space skipped, trailing characters ignored), or
// the default when there is none or it is out of range.
float parseFloat(std::string_view text, float defaultValue);

// Decodes standard Base64 (RFC 4648 alphabet, "=" filler). No value for a length that is not a
// multiple of 4 or any character out of place; nothing partial is returned.
std::optional<std::string> fromBase64(std::string_view text);

namespace detail
{
// The C library's strtof in the "C" locale: GTK switches the process to the user's locale, whose
// decimal separator may be a comma, while every number we read is written with a point.
float strtofClassic(const char* text, char** end);
} // namespace detail
} // namespace kesp::Strings
