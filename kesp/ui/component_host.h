// The GPU view that shows one component tree: it routes mouse, key, focus and file-drag events to the
// components (hit testing, hover, press capture, interception, double clicks, Tab navigation), draws the
// tree each frame from the components' draw lists, and runs the animation clock while some component
// animates. It does not own the root. Message thread only.
//
//   ComponentHost host;
//   host.setRootComponent(&panel);        // the root always fills the view
//   host.setBounds({0, 0, 320, 200});
//   kesp::Graphics::Image still = host.snapshot(2.0f);   // one frame off screen
#pragma once

#include "kesp/core/gtk/display_link.h"
#include "kesp/core/weak_pointer.h"
#include "kesp/gpu/gpu_view.h"
#include "kesp/gpu/text/glyph_renderer.h"
#include "kesp/svg/gpuwidgets/path_batch.h"
#include "kesp/ui/component.h"
#include "kesp/ui/gradient_ramps.h"
#include "kesp/ui/image_batch.h"
#include "kesp/ui/image_texture_cache.h"
#include "kesp/ui/layer_renderer.h"
#include "kesp/ui/mask_atlas.h"
#include "kesp/ui/mesh_batch.h"
#include "kesp/ui/path_shape.h"
#include "kesp/ui/shape_batch.h"
#include "kesp/ui/theme.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesp::UI
{
class DrawListPlayback;
class GPUComponent;

// A component class adds this as a second base to receive file drags; points are in its own coordinates.
class FileDropTarget
{
  public:
    virtual ~FileDropTarget() = default;
    virtual bool wantsFiles(const std::vector<std::string>& paths) = 0;
    virtual void fileDragEnter(const std::vector<std::string>& /*paths*/, Geometry::Point<float> /*point*/) {}
    virtual void fileDragMove(const std::vector<std::string>& /*paths*/, Geometry::Point<float> /*point*/) {}
    virtual void fileDragExit(const std::vector<std::string>& /*paths*/) {}
    virtual void filesDropped(const std::vector<std::string>& /*paths*/, Geometry::Point<float> /*point*/) {}
};

// What the last frame did; the benchmarks and tests read it.
struct FrameStatistics
{
    int32_t components = 0;
    int32_t componentsRecorded = 0;
    int32_t recordsThisPass = 0;
    int32_t pathsDropped = 0; // the last value reported to onPathsDropped
    int32_t meshShapes = 0;
    int32_t reusedShapes = 0;
    int32_t shapesRasterised = 0;
    int32_t layersRendered = 0;
    int32_t gpuComponentsRendered = 0;
    int32_t gpuComponentsClipped = 0;
    int32_t gpuComponentsHidden = 0;
    int32_t stateChanges = 0;
    int32_t batchBreaks = 0;
    int32_t imagesDrawn = 0;
};

class ComponentHost : public GPU::GPUView
{
  public:
    ComponentHost();
    // Detaches the root (its components no longer reach this host); a queued clock retirement does nothing.
    ~ComponentHost() override;

    // Attaches r (not owned) as the root, laid out to the view. Replacing a root forgets the hovered,
    // pressed, focused and drop-target components without callbacks; null detaches.
    void setRootComponent(Component* root);
    Component* rootComponent() const { return root; }

    // Adds the component to the animated ones; its animationFrame is called once per display frame until
    // it returns false. The clock runs only while something animates.
    void startAnimating(Component& component);
    // Retires the clock on the next turn of the message loop unless something animates again by then.
    void retireAnimationClockWhenIdle();
    // One animation tick: what the display link calls each frame.
    void tickAnimation(Threads::FrameTime time);
    bool hasAnimationClock() const { return displayLink != nullptr; }
    const std::vector<Component*>& animatingComponents() const { return animating; }

    // Asks for a new frame; any number of requests before it is drawn make one frame.
    void requestRedraw();

    // ---- For the tree (component.cpp) ----
    // Forgets every reference into the subtree without callbacks (a component is being destroyed).
    void forgetSubtree(Component* subtree);
    // Drops the subtree's components from the animated ones.
    void stopAnimatingSubtree(Component* subtree);

    // ---- View operations ----
    void mouseDown(const kesp::Graphics::MouseEvent& event) override;
    void mouseUp(const kesp::Graphics::MouseEvent& event) override;
    void mouseDrag(const kesp::Graphics::MouseEvent& event) override;
    void mouseMove(const kesp::Graphics::MouseEvent& event) override;
    void mouseExit(const kesp::Graphics::MouseEvent& event) override;
    void mouseWheel(const kesp::Graphics::MouseEvent& event) override;
    void mouseMagnify(const kesp::Graphics::MouseEvent& event) override;
    void keyDown(const kesp::Graphics::KeyEvent& event) override;
    void keyUp(const kesp::Graphics::KeyEvent& event) override;
    bool fileDragEnter(const std::vector<std::string>& paths, Geometry::Point<float> position) override;
    bool fileDragMove(const std::vector<std::string>& paths, Geometry::Point<float> position) override;
    void fileDragExit() override;
    void filesDropped(const std::vector<std::string>& paths, Geometry::Point<float> position) override;
    void resized() override;
    void backingScaleChanged() override;
    void paint(kesp::Graphics::Context& context) override;
    void render(GPU::Frame& frame) override;
    void releaseGpuResources() override;

    // Told the number of path shapes left out of rasterisation whenever it changes.
    std::function<void(int32_t)> onPathsDropped = [](int32_t) {};
    std::array<float, 4> backgroundColour{0, 0, 0, 1};
    Text::FontSpec font;
    Theme theme; // the host's own table; the host never reads it
    Geometry::Point<float> mouseDownPosition;
    Geometry::Point<float> lastMousePosition;
    Component* pressed = nullptr;
    int32_t clickCount = 1;
    Component* hovered = nullptr;
    Component* focused = nullptr;
    Component* dropTarget = nullptr;
    std::vector<std::string> dragPaths;
    bool tabNavigation = true;
    bool respectSafeArea = true;
    bool interceptable = false;
    bool intercepted = false;
    double pressTime = 0;
    bool pressTaken = false;

    int32_t animationFrameRate = 0; // limit of the clock's pacer; 0 or less: every display frame
    bool animationClockEnabled = true;
    FrameStatistics statistics;

    // ---- GPU state: made by the first resized() with a positive size, rebuilt by releaseGpuResources ----
    std::optional<MaskAtlas> maskAtlas;
    int32_t shrinkInterval = 120; // frames between attempts to shrink the mask atlas
    PathCache pathCache;
    float pathCacheScale = 0;
    std::optional<GradientRamps> gradientRamps;
    GPUWidgets::PathBatch pathBatch;
    std::optional<ShapeBatch> shapeBatch;
    std::optional<MeshBatch> meshBatch;
    std::optional<ImageBatch> imageBatch;
    std::optional<LayerRenderer> layerRenderer;
    ImageTextureCache imageTextures;
    std::optional<Text::GlyphRenderer> glyphRenderer;
    float lastShapeScale = 0;
    float lastRecordScale = 0;

    // Makes the glyph renderer on first use; components that lay text out before a frame call it too.
    void ensureGlyphRenderer();

  private:
    MouseEvent eventFor(const Component* recipient, const kesp::Graphics::MouseEvent& event) const;
    Geometry::Point<float> rootPoint(const kesp::Graphics::MouseEvent& event) const;
    void refitRoot();
    void changeFocus(Component* target);
    void updateHover(Component* target, const kesp::Graphics::MouseEvent& event);
    Component* hit(Geometry::Point<float> rootPoint) const;
    Component* findDropTarget(const std::vector<std::string>& paths, Geometry::Point<float> viewPoint) const;
    bool fileDrag(const std::vector<std::string>& paths, Geometry::Point<float> position);
    void clearPress();
    void compactAnimating();
    void registerAnimatedGpuComponents(Component& top);
    void startAnimatingGpuComponent(GPUComponent& component);

    int glyphAtlasGeneration();
    void setScreen(std::array<float, 2> screen, float scale);
    void attachBatches(GPU::RenderPass& pass);
    void detachBatches(GPU::RenderPass& pass);
    struct PathPassCounts
    {
        int32_t dropped = 0;
        int32_t meshes = 0;
        int32_t reused = 0;
        bool atlasReset = false;
    };
    int32_t countTree(Component& top);
    void rasterisePaths(GPU::Frame& frame, float scale);
    void collectPaths(Component& top, float scale, PathPassCounts& counts);
    // Records the dirty components of the subtree; true when something stays dirty (an invisible part).
    bool record(Component& component);
    void updateLayers(Component& component, GPU::Frame& frame, std::array<float, 4> parentClip,
                      Geometry::Point<float> parentOrigin, float scale);
    void renderLayer(Layer& layer, GPU::Frame& frame, float scale);
    // Lets the playback into `pass` end it for a layer painted when drawn or another atlas refill;
    // `resume` begins it again on the same target.
    void connectPlayback(DrawListPlayback& playback, GPU::Frame& frame, float scale, GPU::RenderPass& pass,
                         std::function<GPU::RenderPass()> resume);
    // Draws what is pending, ends `pass`, does `between` and begins the pass again.
    void restartPass(DrawListPlayback& playback, GPU::RenderPass& pass, const std::function<GPU::RenderPass()>& resume,
                     const std::function<void()>& between);
    // Paints the layer into the shared texture of its nesting level; false when it cannot.
    bool paintSharedLayer(Layer& layer, GPU::Frame& frame, float scale);
    // Places the masks the first fill of the atlas could not hold in later refills.
    void placeInRefills(float scale, PathPassCounts& counts);
    // Rasterises the refill's masks into the atlas; false past the frame's allowance of refills.
    bool fillAtlasWith(int32_t refill, GPU::Frame& frame);
    GPU::RenderPass beginLayerPass(GPU::Frame& frame, Layer& layer, const GPU::RenderPassDescriptor& clear);
    void refreshGpuTime(GPUComponent& component);
    void drawSubtree(Component& component, DrawListPlayback& playback, std::array<float, 4> parentClip,
                     Geometry::Point<float> parentOrigin);

    Component* root = nullptr;
    std::vector<Component*> animating;
    bool inAnimationTick = false;
    std::unique_ptr<Threads::DisplayLink> displayLink;
    bool retirePending = false;
    bool frameWanted = false;
    uint64_t forgetCount = 0; // bumped whenever components leave the host's reach
    int32_t recordCounter = 0;
    Component* currentLayerContent = nullptr; // recorded for its layer: does not invalidate that layer again
    std::vector<Component*> walkStack;        // reused by the per-frame walks, so a frame does not allocate
    // The textures of layers painted when drawn, one per nesting level of such layers, and the level open.
    std::vector<GPU::Texture> sharedLayerTextures;
    int32_t sharedLayerLevel = 0;
    // The masks of each fill of the mask atlas in this frame, with their regions' origins; empty when the
    // first fill held them all.
    struct RefillEntry
    {
        PathShape* shape = nullptr;
        std::array<int32_t, 2> origin{};
    };
    std::vector<std::vector<RefillEntry>> atlasRefills;
    int32_t residentRefill = 0;
    int32_t refillsRasterised = 0;

    // Last: queued closures hold weak pointers to the host and find null once it is gone.
    WeakPointerFactory<ComponentHost> alive{this};
};
} // namespace kesp::UI
