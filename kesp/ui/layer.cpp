#include "kesp/ui/layer.h"

#include "kesp/ui/component.h"

#include <algorithm>

namespace kesp::UI
{
Layer::~Layer()
{
    if (owner)
        std::erase(owner->layers, this);
    if (content)
        content->layer = nullptr;
    content = nullptr;
    if (owner)
        owner->repaint();
    texture.reset();
    onRender = nullptr;
    onPaint = nullptr;
}
} // namespace kesp::UI
