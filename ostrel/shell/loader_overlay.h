// The loader window's top layer: one caption in a dark pill (phase wording, the upper-cased application
// name, a percentage) or, after a failure, a panel of wrapped failure lines with RETRY and CANCEL; it
// turns progress snapshots into that state and clicks on its buttons into the shell's two actions.
//
//   LoaderOverlayView overlay({"Ostrel"});
//   overlay.setBounds({0, 0, 420, 420});
//   overlay.setProgress(progress);     // phase "installing", 1 MiB of 4 MiB downloading
//   overlay.captionText();             // "DOWNLOADING OSTREL · 6%", climbing towards 25% as it ticks
//
// Message thread only.
#pragma once

#include "kesp/core/threads.h"
#include "kesp/graphics/view.h"
#include "ostrel/packager/shell.h"
#include "ostrel/shell/loader_link.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ostrel
{
enum class LoaderStage : int32_t
{
    loading = 0,
    checking = 1,
    downloading = 2,
    preparing = 3,
};

// Whether the bytes are well-formed enough to draw: lead and continuation bytes of 1 to 4 byte
// sequences, all inside the text. Overlong forms and surrogates are let through; the empty text is valid.
bool isDrawableUtf8(const std::string& text);

// Registers the embedded "ABCDiatypeMono-Regular.otf" with the text system once per process; later
// calls do nothing. Any thread.
void registerLoaderFonts();

class LoaderOverlayView : public kesp::Graphics::View
{
public:
    explicit LoaderOverlayView(ShellBranding branding);
    ~LoaderOverlayView() override;

    void setProgress(const Packager::UpdateProgress& progress);
    // One step of the repaint timer (30 a second): eases the shown progress and repaints.
    void tick();

    std::string captionText() const;
    std::vector<std::string> failureLines() const;
    // Where the button with this label sits, shifted right by offset; below the failure panel when failed.
    kesp::Geometry::Rectangle buttonBounds(const std::string& label, float offset) const;
    // The horizontal offset of a button in the failure layout (0 for a lone RETRY).
    float failedButtonOffset(const std::string& label) const;
    // The letter-spaced width the overlay draws a text with: each code point alone plus 1.32 between.
    float trackedWidth(const std::string& text) const;

    void paint(kesp::Graphics::Context& context) override;
    void mouseDown(const kesp::Graphics::MouseEvent& event) override;

    std::function<void()> onRetry;
    std::function<void()> onCancel;
    ShellBranding branding;
    float displayedProgress = 0.06f;
    float targetProgress = 0.06f;
    LoaderStage stage = LoaderStage::loading;
    bool done = false;
    bool failed = false;
    std::string errorText;
    kesp::Graphics::Font font;

private:
    std::string upperName() const;
    std::vector<std::string> wrap(const std::string& text, float maxWidth) const;
    void drawTracked(kesp::Graphics::Context& context, const std::string& text, float centreX, float baseline) const;
    void drawButton(kesp::Graphics::Context& context, const std::string& label, float offset,
                    kesp::Graphics::Colour fill, kesp::Graphics::Colour text) const;

    std::unique_ptr<kesp::Threads::Timer> repaintTimer;
    // Advances and laid-out glyphs of the texts drawn, so an unchanged caption is not laid out again.
    struct TextCache;
    std::unique_ptr<TextCache> texts;
};
} // namespace Ostrel
