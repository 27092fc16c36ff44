/*
 * Fallbacks for reflectors that override none of these: enum descriptions shrink to one scalar
 * sent through the virtual `reflect`, and unsupported dispatch throws.
 */
#include "quor/reflector.h"

namespace Quor
{

bool Reflector::beginObject(std::string_view, std::string_view)
{
    // True lets a record's reflect function go on to its fields.
    return true;
}

void Reflector::describeEnum(std::span<const std::string_view>, std::string_view, std::string_view)
{
    std::string text = "enum";
    // Points at a local, so `reflect` must not keep the pointer after returning.
    reflect(&text);
}

void Reflector::describeEnumValues(std::span<const EnumEntry>, std::string_view, std::string_view)
{
    std::int64_t value = 0;
    reflect(&value);
}

void Reflector::describeRange(std::int64_t, std::int64_t) {}

void Reflector::polymorphic(std::string_view typeName)
{
    throw std::logic_error("Reflector does not support polymorphic dispatch (" + std::string(typeName) +
                           ").");
}

Reflector& Reflector::reflectTagged(std::string_view, const TaggedAlternative&, const Options&)
{
    throw std::logic_error("Reflector does not support internally tagged unions (reflectTagged).");
}

} // namespace Quor
