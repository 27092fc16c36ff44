// Looking into another process and naming addresses: reading its memory, threads, stacks and loaded images
// (from /proc and process_vm_readv), reading ELF files' symbols and build ids, and turning raw frame
// addresses into StackFrame records for a report. The crash handler uses it on the crashed or stalled
// application; frames recorded in the shared block go through the same symbolisation.
#pragma once

#include "kesp/core/file_path.h"
#include "kesp/core/memory_mapped_file.h"
#include "kesp/crash/minidump.h"
#include "kesp/crash/report.h"
#include "kesp/crash/shared_state.h"
#include "zu/vector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kesp::CrashReporting::Detail
{

// An image as the symbolisation sees it: where its ELF header lies and how far its code reaches.
struct ImageRange
{
    std::uint64_t loadAddress = 0;
    std::uint64_t size = 0;
    std::string path;
};

// The block's image list (at most 1024 entries).
std::vector<ImageRange> imagesFromBlock(const SharedState& block);
// The file-backed images of a process from /proc/<pid>/maps, with build ids read from its memory; empty
// when the maps cannot be read.
std::vector<LoadedImage> readImageList(pid_t pid);
std::vector<ImageRange> toImageRanges(const std::vector<LoadedImage>& images);

// Exactly `size` bytes of another process's memory, or false.
bool readProcessMemory(pid_t pid, std::uint64_t address, void* target, std::size_t size);
// The GNU build id of the ELF image whose header lies at `header` in the process; empty when none.
std::string readBuildIdFromMemory(pid_t pid, std::uint64_t header);

// The first 16 bytes of a build id as upper-case 8-4-4-4-12 text; empty for an empty id.
std::string formatModuleUuid(std::string_view buildId);
// The ABI demangler's text, or the name unchanged when it is no mangled name.
std::string demangleSymbol(const char* name);

// An ELF64 file read from disk through a read-only mapping: its build id and its defined functions
// (.symtab, else .dynsym), sorted once so each lookup is a binary search.
class LoadedLibrarySymbolReader
{
public:
    explicit LoadedLibrarySymbolReader(FilePath path);

    bool isValid() const { return valid; }
    const FilePath& getPath() const { return file.getPath(); }
    // The raw bytes of the GNU build id; empty when the file has none.
    const std::string& getBuildId() const { return buildId; }
    // The function containing the offset from the image's header: its name (not demangled) and the
    // distance from its start. Nothing past a function's known size or before the first function.
    std::optional<std::pair<std::string, std::uint64_t>> findFunctionContainingOffset(std::uint64_t offset) const;

private:
    struct Symbol
    {
        std::uint64_t value;
        std::uint64_t size;
        std::uint32_t nameOffset;
    };

    MemoryMappedFile file;
    bool valid = false;
    std::uint64_t base = 0;
    std::string buildId;
    const char* strings = nullptr;
    std::uint64_t stringsSize = 0;
    std::vector<Symbol> symbols;
};

// One frame per address (at most 128). The first address is an instruction pointer unless
// allReturnAddresses; return addresses are looked up one byte lower. A file's symbols are used only when
// its build id is the one in the process's memory (when `pid` can be read).
Zu::Vector<StackFrame> symbolizeFrames(const std::vector<ImageRange>& images, pid_t pid,
                                       const std::uint64_t* addresses, std::size_t count,
                                       bool allReturnAddresses);

// Frame-pointer walk in another process: the pc, then return addresses (at most `maximum` in all).
std::vector<std::uint64_t> walkFramePointers(pid_t pid, const TaskThreadRegisters& registers,
                                             std::size_t maximum);
// The stack range from the stack pointer up to `maximum` bytes within its mapping (a guard page moves
// on to the next mapping).
std::optional<std::pair<std::uint64_t, std::uint64_t>> findThreadStack(pid_t pid, std::uint64_t stackPointer,
                                                                      std::uint64_t maximum);
// A thread with its registers and up to 1 MiB of its stack.
MinidumpThread captureThread(pid_t pid, std::uint64_t threadId, const TaskThreadRegisters& registers);

} // namespace kesp::CrashReporting::Detail
