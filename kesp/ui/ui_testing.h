// Components that write what happens to them into a shared log, for the tree, input and animation tests.
#pragma once

#include "kesp/ui/component_host.h"

#include <string>
#include <vector>

namespace kesp::UI::Testing
{
using Log = std::vector<std::string>;

class Probe : public Component
{
  public:
    Probe(std::string name, Log& log) : name(std::move(name)), log(&log) { interceptsMouseClicks = true; }

    void mouseEnter(const MouseEvent&) override { note("enter"); }
    void mouseExit(const MouseEvent&) override { note("exit"); }
    void mouseDown(const MouseEvent& e) override
    {
        lastDown = e;
        note("down");
    }
    void mouseDrag(const MouseEvent&) override { note("drag"); }
    void mouseUp(const MouseEvent& e) override
    {
        lastUp = e;
        note("up");
    }
    void mouseMove(const MouseEvent&) override { note("move"); }
    void mouseDoubleClick(const MouseEvent&) override { note("double"); }
    bool mouseWheel(const MouseEvent&) override
    {
        note("wheel");
        return handlesWheel;
    }
    bool interceptMouse(const MouseEvent&) override { return intercepts; }
    void mouseCancelled(const MouseEvent&) override { note("cancelled"); }
    bool animationFrame(double) override
    {
        note("frame");
        return --framesLeft > 0;
    }
    bool wantsKeyboardFocus() override { return wantsKeys; }
    void focusGained() override { note("focus"); }
    void focusLost() override { note("blur"); }
    bool keyPressed(const kesp::Graphics::KeyEvent&) override
    {
        note("key");
        return handlesKeys;
    }
    void resized() override { note("resized"); }

    void note(const std::string& what) { log->push_back(name + ":" + what); }

    std::string name;
    Log* log;
    MouseEvent lastDown, lastUp;
    bool handlesWheel = false;
    bool intercepts = false;
    bool handlesKeys = false;
    bool wantsKeys = false;
    int framesLeft = 1;
};

inline kesp::Graphics::MouseEvent viewEvent(float x, float y, int32_t clickCount = 1, bool interceptable = false)
{
    kesp::Graphics::MouseEvent e;
    e.position = {x, y};
    e.clickCount = clickCount;
    e.interceptable = interceptable;
    return e;
}
} // namespace kesp::UI::Testing
