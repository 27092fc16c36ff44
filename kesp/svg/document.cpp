/*
 * Turns markup into an element tree and path data into contours, each in one forward pass. For
 * markup, a Reader keeps the unfinished elements on a stack and moves each into its parent once it
 * is complete. For path data, a TextCursor moves through the commands while the path's own current
 * point carries the pen from segment to segment. Quadratic curves are flattened here, and arcs are
 * turned into cubics that the path takes like any other. Malformed input is skipped, read as 0 or
 * cut short, so callers must not take a result as proof of well-formed text.
 */
#include "kesp/svg/document.h"

#include "kesp/core/strings.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kesp::SVG
{
namespace
{
std::string localName(std::string_view name)
{
    const size_t colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

bool isNameEnd(char c)
{
    return isWhitespace(c) || c == '/' || c == '=' || c == '>';
}

// Borrows the text, which must stay alive during the read. The position never moves back, so a
// Reader serves for one read, and it must not stay beyond the length, because the helpers subtract
// it from the length as unsigned numbers.
class Reader
{
public:
    Reader(const char* data, size_t length)
        : data(data)
        , length(length)
    {
    }

    std::optional<SVGElement> read()
    {
        if (!readProlog())
            return std::nullopt;
        // An explicit stack: documents from anywhere may nest as deep as they like.
        std::vector<SVGElement> open;
        open.emplace_back();
        // A root that closes itself has no content, so whatever follows it is not read.
        if (readStartTag(open.back()))
            return std::move(open.back());
        while (!open.empty()) {
            // Dropping whitespace before each piece of content also trims the text runs: in "a
            // <b/> c" the runs are "a " and "c", which join to "a c".
            skipSpace();
            if (atEnd())
                break;
            // The name in a closing tag is not compared: it closes whichever element is innermost,
            // so in "<a><b></a>" it ends b. With the root alone on the stack it ends the document.
            if (startsWith("</")) {
                skipPast(">");
                if (open.size() == 1)
                    return std::move(open.back());
                closeInnermost(open);
            } else if (startsWith("<!--")) {
                skipPast("-->");
            } else if (data[position] == '<') {
                // Even when this returns false it has consumed at least one declaration or
                // comment, so the loop still advances.
                if (!readProlog())
                    continue; // text or the end: the content loop reads it
                // The root counts as a level, so with 256 elements open the next start tag ends
                // the reading. The rest of the text is dropped, later siblings included, and the
                // open elements are folded up below.
                if (open.size() >= size_t(maxElementDepth)) {
                    position = length;
                    break;
                }
                open.emplace_back();
                if (readStartTag(open.back()))
                    closeInnermost(open);
            } else {
                const size_t start = position;
                const void* next = std::memchr(data + position, '<', length - position);
                position = next ? size_t(static_cast<const char*>(next) - data) : length;
                open.back().text.append(data + start, position - start);
            }
        }
        // The text ended before the closing tags: every open element is complete as it stands.
        while (open.size() > 1)
            closeInnermost(open);
        return std::move(open.back());
    }

private:
    bool atEnd() const { return position >= length; }

    bool startsWith(std::string_view prefix) const
    {
        return length - position >= prefix.size() && std::memcmp(data + position, prefix.data(), prefix.size()) == 0;
    }

    void skipSpace()
    {
        while (!atEnd() && isWhitespace(data[position]))
            ++position;
    }

    // Without the marker the rest of the text is consumed, so an unclosed comment hides everything
    // after it.
    void skipPast(std::string_view marker)
    {
        const std::string_view rest(data + position, length - position);
        const size_t found = rest.find(marker);
        position = found == std::string_view::npos ? length : position + found + marker.size();
    }

    // Needs at least two open elements. The finished one is moved out before the pop destroys its
    // slot; after the pop, the back of the stack is its parent.
    static void closeInnermost(std::vector<SVGElement>& open)
    {
        SVGElement done = std::move(open.back());
        open.pop_back();
        open.back().children.push_back(std::move(done));
    }

    // Skips declarations, comments and DOCTYPEs; true with the position just after the "<" of an element.
    bool readProlog()
    {
        for (;;) {
            skipSpace();
            if (atEnd() || data[position] != '<')
                return false;
            ++position;
            if (startsWith("?")) {
                skipPast("?>");
            } else if (startsWith("!--")) {
                skipPast("-->");
            } else if (startsWith("!DOCTYPE") || startsWith("!doctype")) {
                position += 9;
                int depth = 1;
                // Nested angle brackets are counted so that an internal subset does not end the
                // skip early: "<!DOCTYPE a [<!ENTITY b 'c'>]>" takes the depth from 1 to 2, back
                // to 1, then to 0 at the last bracket.
                for (; position < length && depth > 0; ++position) {
                    if (data[position] == '<')
                        ++depth;
                    else if (data[position] == '>')
                        --depth;
                }
                // The jump of 9 covers the eight-character keyword and one more, so it can land
                // one past the end when the text stops at the keyword.
                position = std::min(position, length);
            } else {
                return true;
            }
        }
    }

    std::string_view readName()
    {
        const size_t start = position;
        while (!atEnd() && !isNameEnd(data[position]))
            ++position;
        return {data + start, position - start};
    }

    // Name and attributes; true when the tag closed itself.
    bool readStartTag(SVGElement& element)
    {
        element.tag = localName(readName());
        for (;;) {
            skipSpace();
            if (atEnd() || data[position] == '/' || data[position] == '>')
                break;
            const std::string_view name = readName();
            skipSpace();
            // A name without "=" is dropped: in "<a b c='1'>" only c is stored.
            if (atEnd() || data[position] != '=')
                continue;
            ++position;
            skipSpace();
            if (atEnd()) {
                element.attributes[localName(name)].clear();
                break;
            }
            // The character that opens the value also closes it, so a double-quoted value may
            // contain single quotes.
            const char delimiter = data[position++];
            const void* close = std::memchr(data + position, delimiter, length - position);
            const size_t end = close ? size_t(static_cast<const char*>(close) - data) : length;
            // A repeated name overwrites the earlier value. Names that differ only in their prefix
            // share a key, so the later of "href" and "x:href" wins.
            element.attributes[localName(name)].assign(data + position, end - position);
            // For an unclosed value, end is already the length, and stepping over the missing
            // delimiter would pass it.
            position = std::min(end + 1, length);
        }
        skipSpace();
        if (startsWith("/>")) {
            position += 2;
            return true;
        }
        if (startsWith(">"))
            ++position;
        return false;
    }

    const char* data;
    size_t length;
    size_t position = 0;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr float pi = 3.1415927f;

// Splits the curve into equal steps of t, enough that each chord stays within the tolerance unless
// the cap of 512 cuts in. The distance grows with the second difference p0 - 2p1 + p2: for (0,0),
// (50,100), (100,0) it is 200 long, and at a tolerance of 0.25 that gives the root of 200, rounded
// up to 15 pieces.
void quadraticTo(GPUWidgets::Path& path, GPUWidgets::Point p1, GPUWidgets::Point p2)
{
    const GPUWidgets::Point p0 = path.currentPoint;
    const float dx = p0.x - 2 * p1.x + p2.x;
    const float dy = p0.y - 2 * p1.y + p2.y;
    const double pieces = std::ceil(std::sqrt(std::sqrt(double(dx) * dx + double(dy) * dy) * 2 / (path.tolerance * 8)));
    const int32_t n = GPUWidgets::clampedCount(pieces, 1, 512);
    auto& points = path.currentContour().points;
    // Starts at 1 because t = 0 is the current point, where the curve begins.
    for (int32_t i = 1; i <= n; ++i) {
        const float t = float(i) / float(n);
        const float ax = p0.x + (p1.x - p0.x) * t, ay = p0.y + (p1.y - p0.y) * t;
        const float bx = p1.x + (p2.x - p1.x) * t, by = p1.y + (p2.y - p1.y) * t;
        points.push_back({ax + (bx - ax) * t, ay + (by - ay) * t});
    }
    // Set from p2 itself, since the last computed point may be off by rounding.
    path.currentPoint = p2;
}

// The signed angle from u to v in radians, from their cross and dot products; the vectors need not
// have unit length. From (1,0) to (0,1) it is a positive quarter turn.
float vectorAngle(float ux, float uy, float vx, float vy)
{
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
}

// The endpoint-to-centre conversion, then one cubic per quarter turn at most.
void arcTo(GPUWidgets::Path& path, float rx, float ry, float rotation, bool largeArc, bool sweep, GPUWidgets::Point end)
{
    const GPUWidgets::Point start = path.currentPoint;
    // These cases have no usable ellipse and would divide by zero further down.
    if (rx == 0 || ry == 0 || (start.x == end.x && start.y == end.y)) {
        path.lineTo(end);
        return;
    }
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    const float phi = rotation * pi / 180;
    const float cosPhi = std::cos(phi), sinPhi = std::sin(phi);
    // Half the chord, turned back by the rotation so that the ellipse's axes lie along x and y.
    const float hx = (start.x - end.x) / 2, hy = (start.y - end.y) / 2;
    const float x1 = cosPhi * hx + sinPhi * hy;
    const float y1 = -sinPhi * hx + cosPhi * hy;
    const float lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    // The radii are too small to reach both ends, so both grow by the same factor until they just
    // do. From (0,0) to (10,0) with radii 3, lambda is 25/9 and the factor 5/3, giving radii of 5
    // and a centre at (5,0).
    if (lambda > 1) {
        const float scale = std::sqrt(lambda);
        rx *= scale;
        ry *= scale;
    }
    const float rx2 = rx * rx, ry2 = ry * ry;
    const float denominator = rx2 * y1 * y1 + ry2 * x1 * x1;
    // After that scaling the numerator should be 0, and rounding can make it slightly negative;
    // the clamp keeps the root from giving NaN.
    float factor = denominator == 0 ? 0 : std::sqrt(std::max(0.0f, (rx2 * ry2 - rx2 * y1 * y1 - ry2 * x1 * x1) / denominator));
    // Two ellipses of this size pass through both ends; the sign picks the centre that suits the
    // flags.
    if (largeArc == sweep)
        factor = -factor;
    const float cxp = factor * rx * y1 / ry;
    const float cyp = -factor * ry * x1 / rx;
    const float cx = cosPhi * cxp - sinPhi * cyp + (start.x + end.x) / 2;
    const float cy = sinPhi * cxp + cosPhi * cyp + (start.y + end.y) / 2;
    const float ux = (x1 - cxp) / rx, uy = (y1 - cyp) / ry;
    const float vx = (-x1 - cxp) / rx, vy = (-y1 - cyp) / ry;
    const float theta1 = vectorAngle(1, 0, ux, uy);
    float delta = vectorAngle(ux, uy, vx, vy);
    // The angle found is the shorter way round, so a direction against the sweep flag is corrected
    // by a full turn: -90 degrees with sweep set becomes 270, drawn as three cubics.
    if (!sweep && delta > 0)
        delta -= 6.2831855f;
    else if (sweep && delta < 0)
        delta += 6.2831855f;
    const int32_t count = GPUWidgets::clampedCount(std::ceil(std::fabs(delta) / 1.5707964f), 1, 8);
    const float step = delta / float(count);
    // The handle length, as a share of the tangent, that makes a cubic follow an arc of this step;
    // about 0.5523 for a quarter turn. A negative step makes it negative, so handles still point
    // along the travel.
    const float k = 1.3333334f * std::tan(step / 4);
    auto pointAt = [&](float angle) {
        const float ex = rx * std::cos(angle), ey = ry * std::sin(angle);
        return GPUWidgets::Point{cosPhi * ex - sinPhi * ey + cx, sinPhi * ex + cosPhi * ey + cy};
    };
    auto tangentAt = [&](float angle) {
        const float tx = -rx * std::sin(angle), ty = ry * std::cos(angle);
        return GPUWidgets::Point{cosPhi * tx - sinPhi * ty, sinPhi * tx + cosPhi * ty};
    };
    float theta = theta1;
    for (int32_t i = 0; i < count; ++i) {
        const float next = i + 1 == count ? theta1 + delta : theta + step;
        // The last piece ends on the given point itself, so rounding in the angles leaves no gap
        // before the next segment.
        const GPUWidgets::Point p0 = pointAt(theta), p3 = i + 1 == count ? end : pointAt(next);
        const GPUWidgets::Point t0 = tangentAt(theta), t3 = tangentAt(next);
        path.cubicTo({p0.x + k * t0.x, p0.y + k * t0.y}, {p3.x - k * t3.x, p3.y - k * t3.y}, p3);
        theta = next;
    }
}

// An arc flag: a single "0" or "1" character, so "11" holds both flags.
bool readFlag(TextCursor& cursor)
{
    skipWhitespaceAndCommas(cursor);
    const char c = cursor.peek();
    if (!cursor.atEnd() && (c == '0' || c == '1')) {
        ++cursor.position;
        return c == '1';
    }
    // Anything else is read as a number, with nonzero meaning set.
    return readNumber(cursor) != 0;
}
} // namespace

// The tree copies its names, values and text, so the bytes are needed only during the call and no
// closing zero is expected.
std::optional<SVGElement> parse(const char* data, size_t length)
{
    if (!data)
        return std::nullopt;
    return Reader(data, length).read();
}

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool startsNumber(char c)
{
    return isDigit(c) || c == '+' || c == '-' || c == '.';
}

void skipWhitespace(TextCursor& cursor)
{
    while (!cursor.atEnd() && isWhitespace(cursor.peek()))
        ++cursor.position;
}

void skipWhitespaceAndCommas(TextCursor& cursor)
{
    while (!cursor.atEnd() && (isWhitespace(cursor.peek()) || cursor.peek() == ','))
        ++cursor.position;
}

float readNumber(TextCursor& cursor)
{
    skipWhitespaceAndCommas(cursor);
    const uint32_t start = cursor.position;
    auto skipDigits = [&] {
        while (!cursor.atEnd() && isDigit(cursor.peek()))
            ++cursor.position;
    };
    if (cursor.peek() == '+' || cursor.peek() == '-')
        ++cursor.position;
    skipDigits();
    if (cursor.peek() == '.') {
        ++cursor.position;
        skipDigits();
    }
    if (cursor.peek() == 'e' || cursor.peek() == 'E') {
        ++cursor.position;
        if (cursor.peek() == '+' || cursor.peek() == '-')
            ++cursor.position;
        skipDigits();
    }
    // Leaving the position alone lets the caller see the character again: in "L5Z" the y is 0 and
    // Z still closes the contour.
    if (cursor.position == start)
        return 0;
    const float value = Strings::parseFloat({cursor.data + start, size_t(cursor.position - start)}, 0);
    return std::isfinite(value) ? value : 0;
}

std::optional<float> leadingNumber(std::string_view text)
{
    // NaN as the fallback tells a missing number from a real 0.
    const float value = Strings::parseFloat(text, std::numeric_limits<float>::quiet_NaN());
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

bool parsePathData(const std::string& d, GPUWidgets::Path& path, int64_t pointLimit)
{
    using GPUWidgets::Point;
    TextCursor cursor(d);
    Point subpathStart{0, 0};
    Point lastControl{0, 0};
    // The last command with its case, 0 before the first. It decides whether numbers may continue
    // a command and whether a smooth curve mirrors.
    char previous = 0;
    // Points added so far, kept up to date per segment: segments only extend the last contour or add new ones.
    int64_t added = 0;
    size_t lastContour = 0, lastContourPoints = 0;
    const auto markLastContour = [&] {
        lastContour = path.contours.empty() ? 0 : path.contours.size() - 1;
        lastContourPoints = path.contours.empty() ? 0 : path.contours.back().points.size();
    };
    // Recounts from the contour that was last before the segment, then takes off the points it
    // already had. If that contour grows from 3 points to 4, added rises by 1.
    const auto countAdded = [&] {
        for (size_t i = lastContour; i < path.contours.size(); ++i)
            added += int64_t(path.contours[i].points.size());
        added -= int64_t(lastContourPoints);
        markLastContour();
        return added <= pointLimit;
    };
    // Points already in the path are marked here, so they do not count towards the limit.
    markLastContour();
    while (true) {
        skipWhitespaceAndCommas(cursor);
        if (cursor.atEnd())
            break;
        char command = cursor.peek();
        if (isLetter(command)) {
            ++cursor.position;
        } else if (startsNumber(command) && previous && previous != 'Z' && previous != 'z') {
            // Reached when a skipped character split the numbers: in "L1 1 # 2 2" the second pair
            // is another line. After a close, numbers are skipped instead.
            command = previous;
        } else {
            ++cursor.position;
            continue;
        }
        // Clearing this bit turns an ASCII lower-case letter into upper case.
        const char upper = char(command & ~0x20);
        if (upper == 'Z') {
            if (!path.contours.empty())
                path.contours.back().closed = true;
            // A segment that follows without a new move starts from the beginning of the closed
            // contour.
            path.currentPoint = subpathStart;
            previous = command;
            continue;
        }
        if (!std::strchr("MLHVCSQTA", upper)) {
            // An unknown command letter takes the character after it along.
            if (!cursor.atEnd())
                ++cursor.position;
            continue;
        }
        const bool relative = command != upper;
        char run = upper;
        while (true) {
            // Taken anew for each segment, as relative coordinates count from where the previous
            // one ended; all points within one segment share it.
            const Point origin = relative ? path.currentPoint : Point{0, 0};
            auto readPoint = [&] {
                const float x = readNumber(cursor);
                const float y = readNumber(cursor);
                return Point{origin.x + x, origin.y + y};
            };
            const Point current = path.currentPoint;
            // The smooth forms mirror the last control point only right after a curve of their kind.
            auto reflectedControl = [&](const char* kinds) {
                // The check for 0 is needed because strchr also finds the closing zero of the
                // list. With the pen at (10,0) and the last control at (8,5), the mirrored point
                // is (12,-5).
                if (previous && std::strchr(kinds, previous))
                    return Point{2 * current.x - lastControl.x, 2 * current.y - lastControl.y};
                return current;
            };
            switch (run) {
            case 'M':
                subpathStart = readPoint();
                path.moveTo(subpathStart);
                // Further pairs after a move are lines, so "M0 0 10 0 10 10" is one move and two
                // lines.
                run = 'L';
                previous = relative ? 'l' : 'L';
                break;
            case 'L':
                path.lineTo(readPoint());
                previous = relative ? 'l' : 'L';
                break;
            case 'H':
                path.lineTo({origin.x + readNumber(cursor), current.y});
                previous = command;
                break;
            case 'V':
                path.lineTo({current.x, origin.y + readNumber(cursor)});
                previous = command;
                break;
            case 'C':
            case 'S': {
                const Point c1 = run == 'C' ? readPoint() : reflectedControl("CcSs");
                const Point c2 = readPoint(), end = readPoint();
                path.cubicTo(c1, c2, end);
                lastControl = c2;
                previous = command;
                break;
            }
            case 'Q':
            case 'T': {
                // Read before the call below, since C++ does not fix the order in which arguments
                // are evaluated.
                const Point c = run == 'Q' ? readPoint() : reflectedControl("QqTt");
                quadraticTo(path, c, readPoint());
                // A mirrored control is stored too, so a chain of T segments keeps mirroring from
                // one to the next.
                lastControl = c;
                previous = command;
                break;
            }
            case 'A': {
                const float rx = readNumber(cursor), ry = readNumber(cursor), rotation = readNumber(cursor);
                const bool largeArc = readFlag(cursor), sweep = readFlag(cursor);
                arcTo(path, rx, ry, rotation, largeArc, sweep, readPoint());
                previous = command;
                break;
            }
            }
            if (!countAdded())
                return false;
            skipWhitespaceAndCommas(cursor);
            // A following number repeats the command with new arguments. Because one is there, the
            // next pass consumes at least one character and the loop ends.
            if (cursor.atEnd() || !startsNumber(cursor.peek()))
                break;
        }
    }
    return true;
}
} // namespace kesp::SVG
