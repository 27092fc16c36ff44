// Moves reflected records into and out of JSON values: toJson writes a record as an object, fromJson fills
// one leniently. Files, RPC and bridge payloads and the command adapters all go through these two.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quor/json.h"
#include "quor/reflector.h"

namespace Quor
{

// Reading never fails on content: a missing key, null or a value of the wrong kind leaves the member as it
// was (vectors and maps are rebuilt from the data, so they end up empty without an array or object).
// A double read into an integer is truncated toward zero; one that is not finite or outside the integer's
// range leaves the member unchanged.
class JsonReflector : public Reflector
{
public:
    // In read mode the target is only read: reflectNull and resizeArray, which only writing protocols call,
    // leave it alone.
    JsonReflector(Json::Value& target, Options options);
    ~JsonReflector() override;

    bool reflect(Scalar value) override;
    void reflectNull() override;
    ValueKind valueKind() override;
    bool holdsInteger() override;
    void commitPendingField() override;
    Reflector& field(std::string_view name, const Options& options) override;
    Reflector& element(std::uint64_t index, const Options& options) override;
    std::uint64_t arraySize() override;
    void resizeArray(std::uint64_t count) override;
    std::vector<std::string> objectKeys() override;
    void polymorphic(std::string_view typeName) override;

private:
    JsonReflector(Json::Value& target, Options options, bool absent);
    void reset(Json::Value& newTarget, const Options& options, bool isAbsent);
    void prepareTarget();
    JsonReflector& makeChild(Json::Value& childTarget, const Options& options, bool isAbsent);

    Json::Value* target;
    bool absent = false;    // stands for a key or element the input lacks (read mode)
    Json::Value scratch;    // null target of absent children
    Json::Value pending;    // an omit-when-empty field's value until it is committed
    std::string pendingKey; // the key it is committed under
    JsonReflector* pendingParent = nullptr;
    // The one nested reflector; reused for each field or element, so a conversion allocates one reflector
    // per nesting level rather than one per member.
    std::unique_ptr<JsonReflector> child;
};

// The JSON of a reflected value (an object for a record). `context` reaches every nested reflector.
// Throws only what a reflector refuses (std::logic_error for tagged unions) and allocation failure.
template <class T> Json::Value toJson(const T& value, std::string context = {})
{
    Json::Value result;
    Reflector::Options options;
    options.mode = Reflector::Mode::Write;
    options.shape = Detail::shapeOf<T>();
    options.context = std::move(context);
    JsonReflector reflector(result, std::move(options));
    // Writing only reads the record; the reflect functions take it by reference for both directions.
    Detail::reflectValue(reflector, const_cast<T&>(value));
    return result;
}

// Fills `value` from `json`, leniently. Never throws: an exception while reading is dropped and `value`
// keeps what was read until then.
template <class T> void fromJson(const Json::Value& json, T& value, std::string context = {}) noexcept
{
    try
    {
        Reflector::Options options;
        options.mode = Reflector::Mode::Read;
        options.shape = Detail::shapeOf<T>();
        options.context = std::move(context);
        // A reading reflector never writes to its target, so the caller's value is read in place.
        JsonReflector reflector(const_cast<Json::Value&>(json), std::move(options));
        Detail::reflectValue(reflector, value);
    }
    catch (...)
    {
    }
}

} // namespace Quor

namespace Quor
{

// A record's compact JSON text (indent 0).
template <class T> std::string toJsonText(const T& value)
{
    return Json::stringify(toJson(value), 0);
}

// Fills `value` leniently from JSON text; text that does not parse reads as null and leaves it as it was.
// Never throws.
template <class T> void fromJsonText(std::string_view text, T& value) noexcept
{
    fromJson(Json::parseOrNull(text), value);
}

} // namespace Quor
