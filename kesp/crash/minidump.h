// The minidump writer: one file in the published minidump format for x86-64 with exactly five streams
// (system information, thread list, memory list with the threads' stacks, module list, exception), so a
// debugger (lldb -c minidump.dmp) opens the crashed process. The crash handler fills MinidumpContents
// from the traced application and names the file "minidump.dmp" in the report's folder.
#pragma once

#include "kesp/core/file_path.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kesp::CrashReporting::Detail
{

// One thread's registers: the x86-64 state as 21 words, rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8 to
// r15, rip, rflags, cs, fs, gs; pc, sp and fp repeat rip (masked), rsp and rbp.
struct TaskThreadRegisters
{
    std::array<std::uint64_t, 21> threadState{};
    std::uint64_t pc = 0;
    std::uint64_t sp = 0;
    std::uint64_t fp = 0;
    std::uint64_t lr = 0;

    enum Index : std::size_t
    {
        rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8, r9, r10, r11, r12, r13, r14, r15, rip, rflags, cs, fs, gs
    };
    // Fills pc, sp and fp from the state.
    void deriveShortcuts();
};

struct MinidumpThread
{
    std::uint64_t threadId = 0;
    TaskThreadRegisters registers;
    // The copied stack range; 0 when none was found.
    std::uint64_t stackStart = 0;
    std::uint64_t stackEnd = 0;
    std::vector<std::uint8_t> stackBytes;
};

struct LoadedImage
{
    // Address of the image's ELF header in the crashed process.
    std::uint64_t loadAddress = 0;
    std::uint64_t imageSize = 0;
    std::string imagePath;
    // The first 16 bytes of the GNU build id; zero when it has none.
    std::array<std::uint8_t, 16> uuid{};
};

struct MinidumpContents
{
    // The signal number on this system.
    std::uint32_t exceptionType = 0;
    std::array<std::int64_t, 2> exceptionCodes{};
    std::uint64_t exceptionAddress = 0;
    // The first thread is the one that crashed.
    std::vector<MinidumpThread> threads;
    std::vector<LoadedImage> modules;
    std::string osProductVersion;
    std::string osBuild;
    std::int32_t processorCount = 0;
};

// Builds the whole file in memory and writes it through a temporary file renamed into place. False,
// touching nothing, when there are no threads; false when the file cannot be written whole, and then no
// partial file is left.
bool writeMinidump(const FilePath& path, const MinidumpContents& contents);

// The version numbers in the system information: digits accumulate, dots move on, the third dot ends.
std::array<std::uint32_t, 3> parseProductVersion(std::string_view text);

} // namespace kesp::CrashReporting::Detail
