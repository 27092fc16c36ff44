#include "hub/glyph_background_view.h"

namespace ostrel::hub
{
void GlyphBackgroundView::update(kesp::Threads::FrameTime time)
{
    // Not started: no step, so the view's age begins with its first frame.
    if (!started)
        return;
    // The display link's time starts again at 0 each time the window comes back; the view's age must go
    // on, or ripples born before would lie in its future.
    const double now = double(kesp::Threads::DisplayLink::steadyNanoseconds()) / 1e9;
    update(now, time.delta, Ostrel::pointerInView(*this));
}

} // namespace ostrel::hub
