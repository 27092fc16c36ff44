// The program's own __cxa_throw: every throw passes through it, so the throw site of an exception that
// later ends the program is known. Kept apart from <cxxabi.h>, whose declaration would clash.
#include "kesp/crash/capture.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <typeinfo>

namespace kesp::CrashReporting::Detail
{
namespace
{
using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));
std::atomic<ThrowFunction> nextThrow{nullptr};
thread_local ThrowRecord throwRecord;
} // namespace

ThrowRecord& currentThrowRecord()
{
    return throwRecord;
}

void lookUpNextThrow()
{
    if (nextThrow.load() == nullptr)
        nextThrow.store(reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw")));
}

} // namespace kesp::CrashReporting::Detail

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*))
{
    using namespace kesp::CrashReporting::Detail;
    if (captureFlags().throwRecordingArmed.load(std::memory_order_relaxed) == 1)
    {
        auto& record = currentThrowRecord();
        record.object = object;
        record.frameCount = ::backtrace(record.frames, 132);
    }
    lookUpNextThrow();
    nextThrow.load()(object, type, destructor);
    __builtin_unreachable();
}
