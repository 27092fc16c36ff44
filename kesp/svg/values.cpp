/*
 * Turns the text of SVG attributes and styles into colours, matrices, lengths, flags and ids, and
 * reduces simple clip contours to rectangles. The number readers move a TextCursor through the
 * text: numberFollows steps over separators and tells whether another argument is there, then
 * readNumber takes it. applyPaint tries urlReference before parseColour, which in turn uses
 * parseNumberList for "rgb(" and the table of names for plain words. StyleDeclarations keeps the
 * parsed style of one element and falls back to that element's attributes. Apart from it, results
 * depend on the arguments alone; the function-local statics are constant once built.
 */
#include "kesp/svg/values.h"

#include "kesp/core/strings.h"

#include <cmath>

namespace kesp::SVG
{
namespace
{
// A character that is no hexadecimal digit counts as 0, so callers can pass text unchecked:
// "#zz0000" comes out as opaque black.
float hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return float(c - '0');
    if (c >= 'a' && c <= 'f')
        return float(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return float(c - 'A' + 10);
    return 0;
}

// Keys are lower case and the lookup is exact, so the caller must lower the name first, as
// parseColour does.
const std::unordered_map<std::string, Colour>& namedColours()
{
    // Built on first use, under the language's guarantee that only one thread initialises a local
    // static. It is const afterwards, so concurrent lookups need no lock and the returned
    // reference stays valid.
    static const std::unordered_map<std::string, Colour> table = [] {
        std::unordered_map<std::string, Colour> colours{
            {"white", {1, 1, 1, 1}},         {"black", {0, 0, 0, 1}},          {"red", {1, 0, 0, 1}},
            {"green", {0, 0.5f, 0, 1}},      {"blue", {0, 0, 1, 1}},           {"yellow", {1, 1, 0, 1}},
            {"orange", {1, 0.647f, 0, 1}},   {"purple", {0.5f, 0, 0.5f, 1}},   {"gray", {0.5f, 0.5f, 0.5f, 1}},
            {"grey", {0.5f, 0.5f, 0.5f, 1}}, {"cyan", {0, 1, 1, 1}},           {"magenta", {1, 0, 1, 1}},
            {"lime", {0, 1, 0, 1}},          {"maroon", {0.5f, 0, 0, 1}},      {"navy", {0, 0, 0.5f, 1}},
            {"olive", {0.5f, 0.5f, 0, 1}},   {"teal", {0, 0.5f, 0.5f, 1}},     {"silver", {0.75f, 0.75f, 0.75f, 1}},
            {"aqua", {0, 1, 1, 1}},          {"fuchsia", {1, 0, 1, 1}},        {"coral", {1, 0.498f, 0.314f, 1}},
            {"salmon", {0.98f, 0.502f, 0.447f, 1}}, {"gold", {1, 0.843f, 0, 1}}, {"pink", {1, 0.753f, 0.796f, 1}},
        };
        colours.max_load_factor(1.0f);
        return colours;
    }();
    return table;
}

// Moves the cursor past separators even when the answer is false. This is how optional arguments
// are detected: in "translate(10)" the cursor stops at ")" and y takes its default, while in
// "translate(10, 5)" it stops at the 5.
bool numberFollows(TextCursor& cursor)
{
    skipWhitespaceAndCommas(cursor);
    return !cursor.atEnd() && startsNumber(cursor.peek());
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr float pi = 3.1415927f;

GPUWidgets::Affine translation(float x, float y)
{
    return {1, 0, 0, 1, x, y};
}
} // namespace

// Scans from the end and lets the first character that is not whitespace decide: "50% " is a
// percentage, "%5" is not, and neither is empty or blank text.
bool isPercentage(std::string_view value)
{
    for (size_t i = value.size(); i > 0; --i)
        if (!isWhitespace(value[i - 1]))
            return value[i - 1] == '%';
    return false;
}

// The result starts as opaque black, and each branch overwrites it only when its form is complete.
// A wrong digit count, fewer than three numbers or an unknown name therefore leaves black with
// none unset.
ParsedColour parseColour(std::string_view value)
{
    ParsedColour result;
    if (value.empty() || Strings::toLowerCase(value) == "none") {
        result.none = true;
        return result;
    }
    if (value[0] == '#') {
        const std::string_view digits = value.substr(1);
        // Two digits make one byte: "80" is 8 * 16 + 0 = 128, giving 128 / 255 = 0.502. The index
        // must leave room for a second digit, which the size checks below ensure.
        auto pair = [&](size_t i) { return (hexDigit(digits[i]) * 16 + hexDigit(digits[i + 1])) / 255; };
        // A short digit stands for itself doubled, and d * 16 + d is d * 17: the 8 in "#f80"
        // becomes 136 / 255 = 0.533, the same as "88".
        if (digits.size() == 3)
            result.colour = {hexDigit(digits[0]) * 17 / 255, hexDigit(digits[1]) * 17 / 255, hexDigit(digits[2]) * 17 / 255, 1};
        else if (digits.size() == 6)
            result.colour = {pair(0), pair(2), pair(4), 1};
        else if (digits.size() == 8)
            result.colour = {pair(0), pair(2), pair(4), pair(6)};
        return result;
    }
    if (value.substr(0, 4) == "rgb(") {
        const size_t open = value.find('(');
        const size_t close = value.find(')');
        if (close != std::string_view::npos && close > open) {
            const std::vector<float> numbers = parseNumberList(value.substr(open + 1, close - open - 1));
            // Numbers after the third are ignored and alpha stays 1.
            if (numbers.size() >= 3)
                result.colour = {numbers[0] / 255, numbers[1] / 255, numbers[2] / 255, 1};
        }
        return result;
    }
    const auto& table = namedColours();
    if (const auto found = table.find(Strings::toLowerCase(value)); found != table.end())
        result.colour = found->second;
    return result;
}

void applyPaint(std::string_view value, Colour& colour, std::string& reference, bool& hasPaint)
{
    if (value.empty())
        return;
    // The reference has to be tested first, because parseColour would take "url(#a)" for an
    // unknown name and answer black. Text after the closing bracket is not used: "url(#a) red"
    // sets the reference "a" and leaves the colour alone.
    if (std::string id = urlReference(value); !id.empty()) {
        reference = std::move(id);
        hasPaint = true;
        return;
    }
    // A plain colour or "none" replaces an earlier reference; without this a caller would still
    // see the old id beside the new colour.
    reference.clear();
    const ParsedColour parsed = parseColour(value);
    hasPaint = !parsed.none;
    if (!parsed.none)
        colour = parsed.colour;
}

// Points are columns: x' = a * x + c * y + e and y' = b * x + d * y + f. The order matters:
// translation(10, 0) times a scale by 2 has e = 10, the reverse has e = 2 * 10 = 20.
GPUWidgets::Affine multiply(const GPUWidgets::Affine& m, const GPUWidgets::Affine& n)
{
    return {m.a * n.a + m.c * n.b,       m.b * n.a + m.d * n.b,       m.a * n.c + m.c * n.d,
            m.b * n.c + m.d * n.d,       m.a * n.e + m.c * n.f + m.e, m.b * n.e + m.d * n.f + m.f};
}

// Depends on a default Affine being the identity: the result starts from it, and scale, skewX and
// skewY set only the fields they change.
GPUWidgets::Affine parseTransform(std::string_view value)
{
    GPUWidgets::Affine result;
    TextCursor cursor(value);
    while (true) {
        skipWhitespace(cursor);
        if (cursor.atEnd())
            break;
        const uint32_t nameStart = cursor.position;
        while (!cursor.atEnd() && isAsciiLetter(cursor.peek()))
            ++cursor.position;
        const std::string_view name = value.substr(nameStart, cursor.position - nameStart);
        // No letter here means a comma or other stray character between functions. Stepping over
        // one character guarantees progress; without it the loop would never end.
        if (name.empty()) {
            ++cursor.position;
            continue;
        }
        // Searching for the bracket, instead of expecting it at once, accepts whitespace after the
        // name, as in "scale (2)".
        const size_t open = value.find('(', cursor.position);
        if (open == std::string_view::npos)
            break;
        cursor.position = uint32_t(open + 1);
        GPUWidgets::Affine function;
        if (name == "matrix") {
            function.a = readNumber(cursor);
            function.b = readNumber(cursor);
            function.c = readNumber(cursor);
            function.d = readNumber(cursor);
            function.e = readNumber(cursor);
            function.f = readNumber(cursor);
        } else if (name == "translate") {
            const float x = readNumber(cursor);
            function = translation(x, numberFollows(cursor) ? readNumber(cursor) : 0);
        } else if (name == "scale") {
            const float x = readNumber(cursor);
            function.a = x;
            // A single factor scales both axes, whereas a missing y in translate is 0.
            function.d = numberFollows(cursor) ? readNumber(cursor) : x;
        } else if (name == "rotate") {
            const float angle = readNumber(cursor) * pi / 180;
            const float cosine = std::cos(angle), sine = std::sin(angle);
            function = {cosine, sine, -sine, cosine, 0, 0};
            if (numberFollows(cursor)) {
                const float cx = readNumber(cursor);
                const float cy = numberFollows(cursor) ? readNumber(cursor) : 0;
                // Moves the centre to the origin, rotates, and moves it back. For "rotate(90 10
                // 0)" the point (20, 0) goes to (10, 0), then (0, 10), then (10, 10), while the
                // centre (10, 0) stays put.
                function = multiply(multiply(translation(cx, cy), function), translation(-cx, -cy));
            }
        } else if (name == "skewX") {
            function.c = std::tan(readNumber(cursor) * pi / 180);
        } else if (name == "skewY") {
            function.b = std::tan(readNumber(cursor) * pi / 180);
        }
        // Multiplying on the right makes the last function act on points first: "scale(2)
        // translate(10)" maps x = 1 to 11 and then to 22. This happens before the closing bracket
        // is looked for, so an unclosed last function still counts.
        result = multiply(result, function);
        // The search begins after the arguments already read, so surplus ones are skipped along
        // with the whole argument list of an unknown function.
        const size_t close = value.find(')', cursor.position);
        if (close == std::string_view::npos)
            break;
        cursor.position = uint32_t(close + 1);
    }
    return result;
}

// Tokens may come in any order, a later one overrides an earlier one, and unknown ones are
// skipped. "none" clears only align, leaving the alignment fields and slice as they are.
AspectRatio parseAspectRatio(std::string_view value)
{
    AspectRatio result;
    auto part = [](std::string_view text) { return text == "Min" ? 0 : text == "Max" ? 2 : 1; };
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && isWhitespace(value[i]))
            ++i;
        const size_t start = i;
        while (i < value.size() && !isWhitespace(value[i]))
            ++i;
        const std::string_view token = value.substr(start, i - start);
        if (token == "none") {
            result.align = false;
        } else if (token == "meet") {
            result.slice = false;
        } else if (token == "slice") {
            result.slice = true;
        } else if (token.size() == 8 && token[0] == 'x' && token[4] == 'Y') {
            // Eight characters with "x" and "Y" in place split into two three-letter parts:
            // "xMidYMax" gives "Mid" and "Max", so 1 and 2. A part other than "Min" or "Max"
            // counts as mid.
            result.align = true;
            result.xAlign = part(token.substr(1, 3));
            result.yAlign = part(token.substr(5, 3));
        }
    }
    return result;
}

std::vector<float> parseNumberList(std::string_view value)
{
    std::vector<float> numbers;
    TextCursor cursor(value);
    while (numberFollows(cursor)) {
        const uint32_t before = cursor.position;
        const float number = readNumber(cursor);
        // numberFollows judges by one character, so text can begin like a number without being
        // one. Stopping when the cursor has not moved prevents an endless loop.
        if (cursor.position == before)
            break;
        numbers.push_back(number);
    }
    return numbers;
}

float lengthAttribute(const SVGElement& element, const std::string& name, std::array<float, 2> viewportSize,
                      LengthAxis axis, float defaultValue)
{
    const auto found = element.attributes.find(name);
    if (found == element.attributes.end() || found->second.empty())
        return defaultValue;
    const std::string& value = found->second;
    if (isPercentage(value)) {
        // The diagonal is divided by the square root of 2, so a square viewport yields its side.
        // For 300 by 400 it is sqrt(250000 / 2) = 353.6, and "10%" gives 35.4.
        const float reference = axis == LengthAxis::horizontal ? viewportSize[0]
                                : axis == LengthAxis::vertical
                                    ? viewportSize[1]
                                    : std::sqrt((viewportSize[0] * viewportSize[0] + viewportSize[1] * viewportSize[1]) / 2);
        return leadingNumber(value).value_or(0) * 0.01f * reference;
    }
    return leadingNumber(value).value_or(defaultValue);
}

std::unordered_map<std::string, std::string> parseStyleDeclarations(std::string_view value)
{
    std::unordered_map<std::string, std::string> declarations;
    declarations.max_load_factor(1.0f);
    size_t start = 0;
    // With no semicolon left, end is the text's size and start becomes one more, which ends the
    // loop. Empty text takes one harmless pass.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        const size_t colon = value.find(':', start);
        // The colon must lie before this declaration's end, otherwise "a; b: c" would pair "a"
        // with the colon of "b". Only the first colon splits, so a value may contain more.
        if (colon != std::string_view::npos && colon < end) {
            std::string name = Strings::trim(value.substr(start, colon - start));
            if (!name.empty())
                declarations[std::move(name)] = Strings::trim(value.substr(colon + 1, end - colon - 1));
        }
        start = end + 1;
    }
    return declarations;
}

// Keeps a pointer to the element, which must outlive this object. The style text is parsed once
// here, so later changes to that attribute are not seen.
StyleDeclarations::StyleDeclarations(const SVGElement& element)
    : element(&element)
{
    if (const auto style = element.attributes.find("style"); style != element.attributes.end())
        declarations = parseStyleDeclarations(style->second);
}

// Returns a reference into this object's map, the element's attributes or a shared empty string,
// so it must not be used after its owner is gone or the entry is changed.
const std::string& StyleDeclarations::operator[](const std::string& name) const
{
    static const std::string empty;
    if (const auto found = declarations.find(name); found != declarations.end())
        return found->second;
    if (const auto found = element->attributes.find(name); found != element->attributes.end())
        return found->second;
    return empty;
}

std::string urlReference(std::string_view value)
{
    const size_t open = value.find("url(");
    if (open == std::string_view::npos)
        return {};
    const size_t close = value.find(')', open + 4);
    if (close == std::string_view::npos)
        return {};
    std::string id = Strings::trim(value.substr(open + 4, close - open - 4));
    // Quotes come off before "#" because they enclose it: "'#grad'" becomes "#grad", then "grad".
    // The size test keeps a lone quote from being matched with itself.
    if (id.size() >= 2 && (id.front() == '"' || id.front() == '\'') && id.back() == id.front())
        id = id.substr(1, id.size() - 2);
    if (!id.empty() && id.front() == '#')
        id.erase(0, 1);
    return id;
}

std::string hrefTarget(const SVGElement& element)
{
    auto attribute = [&](const char* name) -> std::string_view {
        const auto found = element.attributes.find(name);
        return found == element.attributes.end() ? std::string_view() : std::string_view(found->second);
    };
    // Prefixes are dropped when reading, so the second name is only for trees built by hand.
    std::string_view value = attribute("href");
    if (value.empty())
        value = attribute("xlink:href");
    // A bare "#" names nothing and gives the empty result, as does a target in another document.
    if (value.size() >= 2 && value[0] == '#')
        return std::string(value.substr(1));
    return {};
}

bool isObjectBoundingBoxClip(const SVGElement& element)
{
    const auto found = element.attributes.find("clipPathUnits");
    return found != element.attributes.end() && found->second == "objectBoundingBox";
}

// Works on the bounding box of the points: the contour has to visit its corners along horizontal
// and vertical sides, within a tolerance, and the box itself is returned.
std::optional<GPUWidgets::Rectangle> rectangleOfPath(const std::vector<GPUWidgets::Contour>& contours)
{
    if (contours.size() != 1)
        return std::nullopt;
    const auto& points = contours[0].points;
    if (points.empty())
        return std::nullopt;
    float left = points[0].x, right = left, top = points[0].y, bottom = top;
    for (const auto& p : points) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    const float width = right - left, height = bottom - top;
    // Written as a negation so that a NaN width or height is rejected together with an empty box.
    if (!(width > 0 && height > 0))
        return std::nullopt;
    // The tolerance grows with the shape, so the test works at any scale: a box of 200 by 100
    // allows 0.02.
    const float epsilon = std::max(width, height) * 0.0001f;
    auto near = [&](float a, float b) { return std::fabs(a - b) <= epsilon; };
    const bool closingPoint = points.size() == 5 && near(points[4].x, points[0].x) && near(points[4].y, points[0].y);
    if (points.size() != 4 && !closingPoint)
        return std::nullopt;
    for (size_t i = 0; i < 4; ++i) {
        const auto& p = points[i];
        if (!(near(p.x, left) || near(p.x, right)) || !(near(p.y, top) || near(p.y, bottom)))
            return std::nullopt;
        const auto& q = points[(i + 1) % 4];
        // Exactly one coordinate may change along a side. A diagonal changes both, which rules out
        // a bow-tie, and a repeated point changes neither. The modulo above makes the last side
        // run back to the first point.
        const bool xChanges = std::fabs(q.x - p.x) > epsilon, yChanges = std::fabs(q.y - p.y) > epsilon;
        if (xChanges == yChanges)
            return std::nullopt;
    }
    return GPUWidgets::Rectangle{left, top, width, height};
}
} // namespace kesp::SVG
