/*
 * Defines the special members of DrawList and a clear() that empties its vectors together, since
 * the commands hold indices into the others.
 */
#include "kesp/ui/draw_list.h"

namespace kesp::UI
{
DrawList::DrawList() = default;
DrawList::~DrawList() = default;
DrawList::DrawList(DrawList&&) noexcept = default;
DrawList& DrawList::operator=(DrawList&&) noexcept = default;

void DrawList::clear()
{
    commands.clear();
    shapes.clear();
    glyphs.clear();
    textRuns.clear();
    meshes.clear();
    layers.clear();
    images.clear();
    clipStates.clear();
}
} // namespace kesp::UI
