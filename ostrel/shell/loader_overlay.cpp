/*
 * Turns update progress into the loader's caption, failure panel and buttons. setProgress reduces
 * the component list to a stage, an error text and a target fraction; a timer eases the shown
 * fraction towards that target and repaints. paint and mouseDown compute button rectangles with
 * the same functions, so what is drawn and what is clicked agree. Text is letter-spaced by hand:
 * measuring, wrapping and drawing share one cache of code point advances, which is emptied when
 * the font changes.
 */
#include "ostrel/shell/loader_overlay.h"

#include "kesp/gpu/text/glyph_rasterizer.h"
#include "kesp/resources/resources.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace Ostrel
{
namespace
{
namespace Graphics = kesp::Graphics;

constexpr float letterSpacing = 1.32f;
constexpr Graphics::Colour panelFill{0, 0, 0, 0.78f};
constexpr Graphics::Colour accentRed{1, 0.333f, 0.49f, 1};
constexpr double nominalUnknownSize = 67108864.0; // 64 MiB stands in for a download of unknown size

// A lead byte with the continuation bytes that follow it.
std::vector<std::string> codePoints(const std::string& text)
{
    std::vector<std::string> points;
    for (unsigned char c : text)
    {
        // A continuation byte with nothing before it starts an entry of its own, so no byte of the
        // input is lost.
        if (c >= 0x80 && c <= 0xBF && !points.empty())
            points.back().push_back(char(c));
        else
            points.emplace_back(1, char(c));
    }
    return points;
}

// Bytes outside a to z pass unchanged, so the parts of a multi-byte character are never altered;
// an accented letter keeps its case.
std::string upperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

// Components in these states have nothing to fetch. They are left out of the count and the sums,
// or they would distort the fraction.
bool isSkipped(const std::string& status)
{
    return status == "up-to-date" || status == "unavailable" || status == "local";
}
} // namespace

// Checks that each lead byte is followed by the number of continuation bytes it announces. C0, C1
// and F5 upwards are refused as leads, and so is a continuation byte standing alone. Empty text
// passes.
bool isDrawableUtf8(const std::string& text)
{
    const size_t size = text.size();
    for (size_t i = 0; i < size;)
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        else
            return false;
        // i is below size here, so the subtraction cannot wrap; a sequence cut off by the end of
        // the text is refused before its bytes are read.
        if (length > size - i)
            return false;
        for (size_t k = 1; k < length; ++k)
        {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < 0x80 || c > 0xBF)
                return false;
        }
        i += length;
    }
    return true;
}

void registerLoaderFonts()
{
    // Held for the life of the process; the overlay asks for the face by name whether or not it worked.
    static std::optional<kesp::Text::RegisteredFont> registered;
    static std::once_flag once;
    // Each view's constructor comes through here, but the font is registered once per process.
    std::call_once(once,
                   []
                   {
                       auto bytes = res_embed::getResource("ABCDiatypeMono-Regular.otf", "LoaderFonts");
                       if (bytes.size() > 0)
                           registered = kesp::Text::registerFontData(bytes.data(), int(bytes.size()));
                   });
}

LoaderOverlayView::LoaderOverlayView(ShellBranding branding)
    : branding(std::move(branding)), texts(std::make_unique<TextCache>())
{
    repaintTimer = std::make_unique<kesp::Threads::Timer>([this] { tick(); }, 30);
    // Has to come before the font is made, which looks the face up by name.
    registerLoaderFonts();
    font = Graphics::Font::makeNative(Graphics::Font("ABCDiatypeMono-Regular", 11));
    setInterceptsMouseClicks(true);
}

LoaderOverlayView::~LoaderOverlayView() = default;

void LoaderOverlayView::setProgress(const Packager::UpdateProgress& p)
{
    done = p.phase == "done";
    failed = p.phase == "failed";
    // A message that cannot be drawn is treated as missing, which lets a failed component's
    // message take its place below.
    errorText = isDrawableUtf8(p.message) ? p.message : std::string();

    int count = 0;
    bool downloading = false, extracting = false, allSizesKnown = true;
    double byteSum = 0, fractionSum = 0, totalSum = 0;
    for (const auto& component : p.components)
    {
        if (isSkipped(component.status))
            continue;
        // The first failed component with a usable message wins, and only when the update itself
        // gave none.
        if (failed && errorText.empty() && component.status == "failed" && isDrawableUtf8(component.message))
            errorText = component.message;
        ++count;
        // One unknown size is enough to switch the whole calculation from bytes to an average of
        // fractions.
        if (component.bytesTotal <= 0)
            allSizesKnown = false;
        if (component.status == "downloading")
        {
            downloading = true;
            byteSum += double(component.bytesDone);
            // With the size unknown the fraction climbs ever more slowly and stays below 1: 64 MiB
            // done gives 0.5, 192 MiB gives 0.75.
            fractionSum += component.bytesTotal > 0
                               ? double(component.bytesDone) / double(component.bytesTotal)
                               : double(component.bytesDone) / (double(component.bytesDone) + nominalUnknownSize);
        }
        else if (component.status == "extracting" || component.status == "installed")
        {
            extracting = extracting || component.status == "extracting";
            // Progress measures downloading, so a component being unpacked already counts as
            // complete.
            fractionSum += 1;
            if (component.bytesTotal > 0)
                byteSum += double(component.bytesTotal);
        }
        // Waiting components add their size here without adding to byteSum, so the bar does not
        // fill before they have been fetched.
        if (component.bytesTotal > 0)
            totalSum += double(component.bytesTotal);
    }
    if (failed && errorText.empty())
        errorText = "UPDATE FAILED";

    // Downloading outranks extracting: with one component in each state the caption speaks of the
    // download.
    if (downloading)
        stage = LoaderStage::downloading;
    else if (extracting)
        stage = LoaderStage::preparing;
    else if (p.phase == "fetching-manifest")
        stage = LoaderStage::checking;
    else
        stage = LoaderStage::loading;

    // A failed pass freezes the shown progress; a retry continues from there.
    if (!failed)
    {
        if (done)
            displayedProgress = targetProgress = 1.0f;
        else if (count == 0)
            targetProgress = 0;
        else if (totalSum > 0 && allSizesKnown)
            targetProgress = float(byteSum / totalSum);
        else
            targetProgress = float(std::clamp(fractionSum / count, 0.0, 1.0));
    }
    repaint();
}

void LoaderOverlayView::tick()
{
    // A drop of more than 0.05, as when a new pass starts over, is taken in one jump. Otherwise
    // each tick covers 12 % of what remains: from 0 towards 0.5 the steps are 0.06, then 0.1128.
    if (displayedProgress > targetProgress + 0.05f)
        displayedProgress = targetProgress;
    else
        displayedProgress += (targetProgress - displayedProgress) * 0.12f;
    repaint();
}

std::string LoaderOverlayView::upperName() const
{
    return upperAscii(branding.name.empty() ? std::string("OSTREL") : branding.name);
}

std::string LoaderOverlayView::captionText() const
{
    const std::string name = upperName();
    // Tested before the stage, which is plain loading once nothing is being downloaded or
    // extracted.
    if (done)
        return name + " IS READY";
    if (stage == LoaderStage::checking)
        return "CHECKING FOR UPDATES";
    std::string lead = stage == LoaderStage::preparing     ? "PREPARING " + name
                       : stage == LoaderStage::downloading ? "DOWNLOADING " + name
                                                           : name + " IS LOADING";
    // Limited to 0 to 1 before rounding, so the caption stays within 0 and 100 %.
    long percent = displayedProgress < 0   ? 0
                   : displayedProgress > 1 ? 100
                                           : std::lround(displayedProgress * 100.0f);
    // The escaped bytes are the UTF-8 form of a middle dot.
    return lead + " \xC2\xB7 " + std::to_string(percent) + "%";
}

// One letter-spaced text laid out once: each code point shaped alone, as drawing it alone would, with
// its glyphs placed along a baseline at x = 0.
struct TrackedText
{
    struct Run
    {
        // An owned reference, released by TrackedText's destructor. Run itself has none, so the
        // vector may move runs about freely; copying a whole TrackedText would release the fonts
        // twice and is therefore deleted.
        cairo_scaled_font_t* font = nullptr;
        std::vector<cairo_glyph_t> glyphs;
    };

    TrackedText() = default;
    TrackedText(const TrackedText&) = delete;
    TrackedText& operator=(const TrackedText&) = delete;
    ~TrackedText()
    {
        for (auto& run : runs)
            cairo_scaled_font_destroy(run.font);
    }

    std::vector<Run> runs;
    // A glyph the font lacks is drawn by Pango's own fallback, code point by code point.
    bool drawnAlone = false;
};

struct LoaderOverlayView::TextCache
{
    // Both stay small: a handful of labels and captions, and the code points of one error text.
    static constexpr size_t bound = 256;

    // What is kept holds for one font only.
    void use(const Graphics::Font& font)
    {
        // Fonts are told apart by the address of their native part. Advances and layouts go
        // together, since the glyph positions are built from the advances.
        if (font.getNative().get() == fontKey)
            return;
        advances.clear();
        laidOut.clear();
        fontKey = font.getNative().get();
    }

    float advance(const std::string& point, const Graphics::Font& font)
    {
        use(font);
        if (auto found = advances.find(point); found != advances.end())
            return found->second;
        // A full cache is emptied whole rather than trimmed; the next texts simply fill it again.
        if (advances.size() >= bound)
            advances.clear();
        return advances[point] = Graphics::getStringWidth(point, font);
    }

    // The reference points into the cache and holds until a later call empties it, so use it
    // before laying out another text. The entries sit behind pointers, so a rehash of the map does
    // not move them.
    const TrackedText& layout(const std::string& text, const Graphics::Font& font, cairo_t* cr)
    {
        use(font);
        if (auto found = laidOut.find(text); found != laidOut.end())
            return *found->second;
        if (laidOut.size() >= bound)
            laidOut.clear();
        auto tracked = std::make_unique<TrackedText>();
        PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinted metrics and rounded positions would snap glyphs to whole pixels and make the
        // spacing uneven; both are turned off.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_context_set_round_glyph_positions(context, FALSE);
        // The target's own font options and transform, as a layout drawn on it would take them.
        pango_cairo_update_context(cr, context);
        // The description the font's own native part is made from.
        PangoFontDescription* description = pango_font_description_from_string(font.getName().c_str());
        // Set after parsing, so the whole name is the family even if the parser took its last
        // words for a style. The absolute size is in Pango units: 11 becomes 11 * 1024 = 11264.
        pango_font_description_set_family(description, font.getName().c_str());
        pango_font_description_set_absolute_size(description, double(font.getSize()) * PANGO_SCALE);
        float x = 0;
        for (const auto& point : codePoints(text))
        {
            PangoLayout* layout = pango_layout_new(context);
            pango_layout_set_font_description(layout, description);
            pango_layout_set_text(layout, point.c_str(), int(point.size()));
            PangoLayoutIter* iter = pango_layout_get_iter(layout);
            const double baseline = double(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
            do
            {
                PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
                // A null run marks the end of a line. In a do-while, continue goes to the
                // condition, so the iterator still moves on.
                if (run == nullptr)
                    continue;
                PangoRectangle logical{};
                pango_layout_iter_get_run_extents(iter, nullptr, &logical);
                double glyphX = double(logical.x) / PANGO_SCALE;
                const double runBaseline = double(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
                cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(run->item->analysis.font));
                // Neighbouring code points with the same scaled font share a run and are drawn in
                // one call. The added reference keeps the font alive after the layout is freed
                // below.
                if (tracked->runs.empty() || tracked->runs.back().font != scaled)
                    tracked->runs.push_back({cairo_scaled_font_reference(scaled), {}});
                for (int g = 0; g < run->glyphs->num_glyphs; ++g)
                {
                    const PangoGlyphInfo& info = run->glyphs->glyphs[g];
                    // One missing glyph marks the whole text, and drawTracked then leaves the
                    // cached glyphs unused.
                    if (info.glyph & PANGO_GLYPH_UNKNOWN_FLAG)
                        tracked->drawnAlone = true;
                    else if (info.glyph != PANGO_GLYPH_EMPTY)
                        tracked->runs.back().glyphs.push_back(
                            {info.glyph, x + glyphX + double(info.geometry.x_offset) / PANGO_SCALE,
                             runBaseline - baseline + double(info.geometry.y_offset) / PANGO_SCALE});
                    // Empty glyphs are not stored but still move the pen.
                    glyphX += double(info.geometry.width) / PANGO_SCALE;
                }
            } while (pango_layout_iter_next_run(iter));
            pango_layout_iter_free(iter);
            g_object_unref(layout);
            // Steps by the cached advance, not by the widths summed above, so the glyphs end where
            // trackedWidth says they do.
            x += advance(point, font) + letterSpacing;
        }
        pango_font_description_free(description);
        g_object_unref(context);
        return *(laidOut[text] = std::move(tracked));
    }

    const void* fontKey = nullptr;
    std::unordered_map<std::string, float> advances;
    std::unordered_map<std::string, std::unique_ptr<TrackedText>> laidOut;
};

float LoaderOverlayView::trackedWidth(const std::string& text) const
{
    // Starts one gap short, because spacing belongs between code points and not after the last:
    // three of width 7 give 21 + 2 * 1.32 = 23.64. Empty text gives -1.32.
    float width = -letterSpacing;
    for (const auto& point : codePoints(text))
        width += texts->advance(point, font) + letterSpacing;
    return width;
}

// Fills lines greedily and breaks only at spaces. A single word wider than maxWidth keeps a line
// to itself and runs over; empty text gives no lines.
std::vector<std::string> LoaderOverlayView::wrap(const std::string& text, float maxWidth) const
{
    std::vector<std::string> lines;
    std::string current;
    size_t start = 0;
    if (text.empty())
        return lines;
    while (true)
    {
        const size_t space = text.find(' ', start);
        const std::string word = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        const std::string candidate = current.empty() ? word : current + " " + word;
        if (!current.empty() && trackedWidth(candidate) > maxWidth)
        {
            lines.push_back(current);
            current = word;
        }
        else
            current = candidate;
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

std::vector<std::string> LoaderOverlayView::failureLines() const
{
    // The panel is 32 wider than its longest line, so in a view 400 wide the text may take 316 and
    // the panel 348, which leaves 26 free on each side.
    const float maxWidth = getLocalBounds().width - 84;
    auto lines = wrap(upperName() + " COULDN'T DOWNLOAD ITS COMPONENTS", maxWidth);
    for (auto& line : wrap(upperAscii(errorText), maxWidth))
        lines.push_back(std::move(line));
    return lines;
}

kesp::Geometry::Rectangle LoaderOverlayView::buttonBounds(const std::string& label, float offset) const
{
    const auto bounds = getLocalBounds();
    const float bw = trackedWidth(label) + 36;
    float y0 = 0.61f * bounds.height + 34;
    // Moves from the caption's baseline to the bottom of the failure panel and has to match the
    // panel's rectangle in paint. In a view 500 high the baseline is 339; three lines make the
    // panel run from 324 to 397, and the button starts at 409.
    if (failed)
        y0 = y0 - 15 + (17 * float(failureLines().size()) + 22);
    return {offset + bounds.width / 2 - bw / 2, y0 + 12, bw, 30};
}

float LoaderOverlayView::failedButtonOffset(const std::string& label) const
{
    if (!onCancel)
        return 0;
    // Half the width of both buttons with a gap of 12 between them; the 72 is the padding of 36
    // for each. With labels 40 and 48 wide, half is 86: RETRY gets offset -48 and spans -86 to
    // -10, CANCEL gets 44 and spans 2 to 86.
    const float half = (trackedWidth("RETRY") + trackedWidth("CANCEL") + 72 + 12) / 2;
    const float bw = trackedWidth(label) + 36;
    return label == "RETRY" ? bw / 2 - half : half - bw / 2;
}

void LoaderOverlayView::drawTracked(Graphics::Context& context, const std::string& text, float centreX,
                                    float baseline) const
{
    float x = centreX - trackedWidth(text) / 2;
    auto* cairo = dynamic_cast<Graphics::CairoContext*>(&context);
    if (cairo != nullptr && font.hasNative())
    {
        cairo_t* cr = cairo->nativeContext();
        const TrackedText& tracked = texts->layout(text, font, cr);
        if (!tracked.drawnAlone)
        {
            // The cached glyphs start at x = 0, so the same layout is moved into place wherever it
            // is needed; the restore undoes both the move and the font change.
            cairo_save(cr);
            cairo_translate(cr, x, baseline);
            for (const auto& run : tracked.runs)
            {
                cairo_set_scaled_font(cr, run.font);
                cairo_show_glyphs(cr, run.glyphs.data(), int(run.glyphs.size()));
            }
            cairo_restore(cr);
            return;
        }
    }
    // Taken when the context is not Cairo's, the font has no native part or a glyph is missing. It
    // steps by the same advances, so the text takes the same width as on the quick path.
    for (const auto& point : codePoints(text))
    {
        context.drawText(point, {x, baseline}, font);
        x += texts->advance(point, font) + letterSpacing;
    }
}

void LoaderOverlayView::drawButton(Graphics::Context& context, const std::string& label, float offset,
                                   Graphics::Colour fill, Graphics::Colour text) const
{
    const auto button = buttonBounds(label, offset);
    context.setColour(fill);
    // A radius of half the height makes the ends fully round.
    context.fillRoundedRect(button, button.height / 2);
    context.setColour(text);
    drawTracked(context, label, button.x + button.width / 2, button.y + button.height / 2 + 3.96f);
}

void LoaderOverlayView::paint(Graphics::Context& context)
{
    const auto bounds = getLocalBounds();
    const float w = bounds.width;
    const float top = 0.61f * bounds.height + 34;
    if (!failed)
    {
        // Measured at each paint, so the pill and its text stay centred while the percentage gains
        // digits.
        const std::string caption = captionText();
        const float tw = trackedWidth(caption);
        context.setColour(panelFill);
        context.fillRoundedRect({w / 2 - tw / 2 - 14, top - 15, tw + 28, 24}, 12);
        context.setColour({1, 1, 1, 0.95f});
        drawTracked(context, caption, w / 2, top);
        if (!done && onCancel)
            drawButton(context, "CANCEL", 0, panelFill, {1, 1, 1, 0.62f});
        return;
    }
    const auto lines = failureLines();
    float mw = 0;
    for (const auto& line : lines)
        mw = std::max(mw, trackedWidth(line));
    // Sized to the widest line after wrapping. Its top and height are repeated in buttonBounds,
    // which places the buttons below it; change them together.
    const kesp::Geometry::Rectangle panel{w / 2 - mw / 2 - 16, top - 15, mw + 32, 17 * float(lines.size()) + 22};
    context.setColour(panelFill);
    context.fillRoundedRect(panel, 12);
    for (size_t k = 0; k < lines.size(); ++k)
    {
        // Index 0 is the first line after wrapping, so a heading that wraps continues in the
        // dimmer white of the error text.
        context.setColour(k == 0 ? accentRed : Graphics::Colour{1, 1, 1, 0.72f});
        drawTracked(context, lines[k], w / 2, panel.y + 22 + 17 * float(k));
    }
    drawButton(context, "RETRY", failedButtonOffset("RETRY"), accentRed, {0.04f, 0.04f, 0.04f, 1});
    if (onCancel)
        drawButton(context, "CANCEL", failedButtonOffset("CANCEL"), panelFill, {1, 1, 1, 0.62f});
}

// Acts on the press, not the release. Without a cancel handler no CANCEL button is drawn, and its
// area does not react either.
void LoaderOverlayView::mouseDown(const Graphics::MouseEvent& event)
{
    if (failed)
    {
        if (onRetry && buttonBounds("RETRY", failedButtonOffset("RETRY")).contains(event.position))
            onRetry();
        else if (onCancel && buttonBounds("CANCEL", failedButtonOffset("CANCEL")).contains(event.position))
            onCancel();
        return;
    }
    // A finished update no longer shows CANCEL, so a press where it stood is ignored.
    if (done || !onCancel)
        return;
    if (buttonBounds("CANCEL", 0).contains(event.position))
        onCancel();
}
} // namespace Ostrel
