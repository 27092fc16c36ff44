// GObject types made at run time and the reference holder for GObjects. The widgets behind views and the
// web view's handlers subclass GTK types this way; a name another library took gets a free variant.
//
//   static GType type = registerTypeUnderFreeName(GTK_TYPE_CONTAINER, "KespNativeView", info);
//   CFRef<GtkWidget*> widget(gtk_label_new("x"));   // adopts (sinks a floating reference)
//   CFRef<GtkWidget*> other = widget;              // both own one reference
#pragma once

#include <glib-object.h>

#include <string>
#include <type_traits>
#include <utility>

namespace kesp
{
// Owns one reference of a GObject (or null). Assigning the pointer it already holds changes nothing.
template <typename Pointer>
class CFRef
{
    static_assert(std::is_pointer_v<Pointer>);

  public:
    CFRef() = default;
    // Adopts a reference the caller owns; a floating reference is sunk into it.
    explicit CFRef(Pointer adopted) : object(adopted) { sinkFloating(); }
    // Takes a reference of its own to an object the caller does not own.
    static CFRef retain(Pointer object)
    {
        if (object)
            g_object_ref(object);
        return CFRef(object);
    }
    CFRef(const CFRef& other) : object(other.object)
    {
        if (object)
            g_object_ref(object);
    }
    CFRef(CFRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    CFRef& operator=(const CFRef& other)
    {
        if (this != &other)
            *this = retain(other.object);
        return *this;
    }
    CFRef& operator=(CFRef&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            object = std::exchange(other.object, nullptr);
        }
        return *this;
    }
    // Adopts another pointer, releasing the held one.
    CFRef& operator=(Pointer adopted)
    {
        if (adopted != object)
        {
            reset();
            object = adopted;
            sinkFloating();
        }
        return *this;
    }
    ~CFRef() { reset(); }

    void reset()
    {
        if (auto* held = std::exchange(object, nullptr))
            g_object_unref(held);
    }
    Pointer get() const { return object; }
    explicit operator bool() const { return object != nullptr; }

  private:
    void sinkFloating()
    {
        if (object && g_object_is_floating(object))
            g_object_ref_sink(object);
    }

    Pointer object = nullptr;
};
} // namespace kesp

namespace kesp::Graphics
{
// name when no type of that name exists, else the first free of name_1, name_2, ...
std::string freeTypeName(const char* name);
// Registers a static type under freeTypeName(name). The caller keeps the result in a static, so a type
// is registered once per process.
GType registerTypeUnderFreeName(GType parent, const char* name, const GTypeInfo& info, GTypeFlags flags = {});
} // namespace kesp::Graphics
