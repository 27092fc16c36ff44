#include "kesp/ui/path_shape.h"

#include "kesp/ui/component.h"

#include <algorithm>

namespace kesp::UI
{
PathShape::~PathShape()
{
    if (!owner)
        return;
    std::erase(owner->pathShapes, this);
    owner->repaint();
}
} // namespace kesp::UI
