// A component's offscreen colour texture: its content is painted into the texture when the layer is dirty,
// and the texture is composited wherever the owning component is drawn, with a group opacity, a 2 x 2
// matrix, an offset and the current clip. Created with `new` by whoever wants it; the owner lists it
// without owning it. Message thread only.
//
//   auto* group = new Layer;
//   group->owner = &component;
//   component.layers.push_back(group);
//   component.repaint();
//   group->onPaint = [](Graphics& g) { ... };   // layer-local points
#pragma once

#include "kesp/gpu/render_pass.h"
#include "kesp/gpu/texture.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace kesp::UI
{
class Component;
class GPUComponent;
class Graphics;

class Layer
{
  public:
    Layer() = default;
    // Leaves the owner's layer list, unhooks `content`, repaint-marks the owner (one redraw request).
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Makes sure the texture holds the layer at this backing scale: false when the size is below one pixel
    // or not finite (nothing changes), or when it is too large or the texture cannot be made (the texture
    // is released, the layer invalid, and the failure logged once per run of failures).
    [[nodiscard]] bool prepareTexture(float scale);
    // Drawn through the layer renderer (GPU-rendered) when hostedView or onRender is set.
    bool isGpuRendered() const { return hostedView || onRender; }

    std::function<void(Graphics&)> onPaint = [](Graphics&) {};
    // When set, renders the content with the GPU instead of onPaint; the viewport is x, y, width, height.
    std::function<void(GPU::RenderPass&, const std::array<float, 4>&)> onRender;
    Component* owner = nullptr;
    Component* content = nullptr;
    std::array<float, 2> origin{};
    std::array<float, 2> size{};
    float opacity = 1;
    std::array<float, 4> matrix{1, 0, 0, 1};
    std::array<float, 2> offset{};
    std::optional<GPU::Texture> texture;
    std::array<int32_t, 2> pixelSize{};
    float textureScale = 0;
    bool wantsDepth = false;
    bool wantsStencil = false;
    int32_t sampleCount = 1;
    bool dirty = true;
    bool valid = false;
    bool opaque = false;
    bool failureLogged = false;
    // Painted into a texture the host shares among such layers at the moment it is composited, instead of
    // ahead of the frame into a texture of its own: many large layers drawn one after another then cost
    // one texture (per nesting level). Only for onPaint layers.
    bool paintedWhenDrawn = false;
    GPUComponent* hostedView = nullptr;
};
} // namespace kesp::UI
