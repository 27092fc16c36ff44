/*
 * Builds an x86-64 Linux minidump in one growing byte buffer and hands it to the file layer in a
 * single call. The header and an empty directory come first, then each thread's registers and
 * stack, then the streams that point back at them. Image appends in file order, and where an
 * offset becomes known only later, patch32 fills in a field written earlier as zero. The directory
 * is patched last, once the offsets of all five streams are known.
 */
#include "kesp/crash/minidump.h"

#include "kesp/core/files.h"
#include "kesp/core/strings.h"

#include <chrono>
#include <stdexcept>

namespace kesp::CrashReporting::Detail
{
namespace
{

// These sizes are written into the file and must equal what the code below appends. The context is
// 256 bytes up to and including rip plus 976 zeros, which makes 1232; a module entry is 8 + 4 + 96
// = 108. A change to a record's fields has to change its constant too.
constexpr std::uint32_t contextSize = 1232;
constexpr std::uint32_t systemInfoSize = 56;
constexpr std::uint32_t threadEntrySize = 48;
constexpr std::uint32_t memoryEntrySize = 16;
constexpr std::uint32_t moduleEntrySize = 108;
constexpr std::uint32_t exceptionStreamSize = 168;
// Breakpad's platform id for Linux, which minidump readers recognise.
constexpr std::uint32_t linuxPlatformId = 0x8201;

class Image
{
public:
    // Offsets in the format are 32 bits wide, so this is also the file offset of the next byte
    // appended.
    std::uint32_t size() const { return std::uint32_t(bytes.size()); }

    // Writes the low width bytes, lowest first, and drops the rest: append(0x8201, 4) gives 01 82
    // 00 00. The width may be at most 8, since a 64-bit value cannot be shifted by 64.
    void append(std::uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            bytes.push_back(std::uint8_t(value >> (8 * i)));
    }
    void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
    void appendBytes(const void* data, std::size_t count)
    {
        const auto* first = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), first, first + count);
    }
    // Overwrites four bytes that must already exist; it does not grow the buffer.
    void patch32(std::uint32_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + std::uint32_t(i)] = std::uint8_t(value >> (8 * i));
    }

    // A MINIDUMP_STRING: the byte length of the UTF-16 text, the text, a 16-bit zero. Returns its offset.
    std::uint32_t appendString(std::string_view utf8)
    {
        const std::uint32_t at = size();
        std::vector<std::uint16_t> units;
        for (const wchar_t c : Strings::toUtf32(utf8))
        {
            const auto point = std::uint32_t(c);
            if (point > 0xFFFF)
            {
                // Code points beyond 16 bits become a surrogate pair. U+1D11E less 0x10000 is
                // 0xD11E: its upper bits, 0x34, give 0xD834 and its lower ten, 0x11E, give 0xDD1E.
                units.push_back(std::uint16_t(0xD800 + ((point - 0x10000) >> 10)));
                units.push_back(std::uint16_t(0xDC00 + ((point - 0x10000) & 0x3FF)));
            }
            else
                units.push_back(std::uint16_t(point));
        }
        append(units.size() * 2, 4);
        for (const auto unit : units)
            append(unit, 2);
        append(0, 2);
        return at;
    }

    std::vector<std::uint8_t> bytes;
};

void appendContext(Image& image, const TaskThreadRegisters& registers)
{
    using R = TaskThreadRegisters;
    const auto& s = registers.threadState;
    image.zeros(48);                 // P1Home to P6Home
    image.append(0x00100003, 4);     // ContextFlags: AMD64, control and integer
    image.append(0, 4);              // MxCsr
    image.append(s[R::cs], 2);
    image.append(0, 2);              // SegDs
    image.append(0, 2);              // SegEs
    image.append(s[R::fs], 2);
    image.append(s[R::gs], 2);
    image.append(0, 2);              // SegSs
    image.append(s[R::rflags], 4);
    image.zeros(48);                 // Dr0 to Dr7
    // Picked by name because the context's order differs from threadState's: rbx is word 1 there
    // but comes fourth here.
    for (const auto index : {R::rax, R::rcx, R::rdx, R::rbx, R::rsp, R::rbp, R::rsi, R::rdi, R::r8, R::r9,
                             R::r10, R::r11, R::r12, R::r13, R::r14, R::r15, R::rip})
        image.append(s[index], 8);
    // The floating-point and vector state stays zero, in keeping with ContextFlags, which
    // announces only control and integer registers.
    image.zeros(976);
}

struct ThreadPlacement
{
    std::uint32_t contextOffset = 0;
    std::uint32_t stackOffset = 0;
    std::uint32_t stackSize = 0;
};

} // namespace

void TaskThreadRegisters::deriveShortcuts()
{
    // Keeps the low 47 bits, the user half of the address space. The dump is not affected, as
    // appendContext takes rip unmasked from threadState.
    pc = threadState[rip] & 0x7FFFFFFFFFFF;
    sp = threadState[rsp];
    fp = threadState[rbp];
    lr = 0;
}

std::array<std::uint32_t, 3> parseProductVersion(std::string_view text)
{
    std::array<std::uint32_t, 3> numbers{};
    std::size_t current = 0;
    for (const char c : text)
    {
        if (c >= '0' && c <= '9')
            numbers[current] = numbers[current] * 10 + std::uint32_t(c - '0');
        else if (c == '.')
        {
            if (++current == 3)
                break;
        }
    }
    return numbers;
}

bool writeMinidump(const FilePath& path, const MinidumpContents& contents)
{
    // The exception stream reads threads[0] and placements[0], so there must be at least one
    // thread.
    if (contents.threads.empty())
        return false;
    Image image;
    image.append(0x504D444D, 4); // "MDMP"
    image.append(0xA793, 4);
    image.append(5, 4);
    image.append(32, 4);
    image.append(0, 4);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    image.append(std::uint64_t(now), 4);
    image.append(0, 8);
    // Room for five directory entries of 12 bytes, so the data starts at 32 + 60 = 92.
    image.zeros(60);

    std::vector<ThreadPlacement> placements;
    // Registers and stacks go in before the lists, so the lists can be written with final offsets.
    // Nothing is padded after a stack, so whatever follows may start at an odd offset.
    for (const auto& thread : contents.threads)
    {
        ThreadPlacement placement;
        placement.contextOffset = image.size();
        appendContext(image, thread.registers);
        placement.stackOffset = image.size();
        placement.stackSize = std::uint32_t(thread.stackBytes.size());
        image.appendBytes(thread.stackBytes.data(), thread.stackBytes.size());
        placements.push_back(placement);
    }

    const auto version = parseProductVersion(contents.osProductVersion);
    const std::uint32_t systemInfo = image.size();
    image.append(9, 2); // AMD64
    image.append(0, 2);
    image.append(0, 2);
    image.append(std::uint64_t(contents.processorCount) & 0xFF, 1);
    image.append(1, 1);
    for (const auto number : version)
        image.append(number, 4);
    image.append(linuxPlatformId, 4);
    const std::uint32_t csdVersionAt = image.size();
    image.append(0, 4);
    image.append(0, 2);
    image.append(0, 2);
    image.zeros(24);
    // The text can only go behind the complete 56-byte record, so its offset is patched in
    // afterwards.
    image.patch32(csdVersionAt, image.appendString(contents.osBuild));

    const std::uint32_t threadList = image.size();
    image.append(contents.threads.size(), 4);
    for (std::size_t i = 0; i < contents.threads.size(); ++i)
    {
        const auto& thread = contents.threads[i];
        const auto& placement = placements[i];
        image.append(thread.threadId & 0xFFFFFFFF, 4);
        image.zeros(12);    // SuspendCount, PriorityClass, Priority
        image.append(0, 8); // Teb
        image.append(thread.stackStart, 8);
        image.append(placement.stackSize, 4);
        image.append(placement.stackOffset, 4);
        image.append(contextSize, 4);
        image.append(placement.contextOffset, 4);
    }

    // Refers to the same stack bytes as the thread list, which are stored once.
    const std::uint32_t memoryList = image.size();
    image.append(contents.threads.size(), 4);
    for (std::size_t i = 0; i < contents.threads.size(); ++i)
    {
        image.append(contents.threads[i].stackStart, 8);
        image.append(placements[i].stackSize, 4);
        image.append(placements[i].stackOffset, 4);
    }

    const std::uint32_t moduleList = image.size();
    image.append(contents.modules.size(), 4);
    // Module entries must lie directly behind one another, so names and CodeView records are
    // appended after the last entry, and these remembered positions are used to patch their
    // offsets in.
    std::vector<std::uint32_t> entries;
    for (const auto& module : contents.modules)
    {
        entries.push_back(image.size());
        image.append(module.loadAddress, 8);
        image.append(module.imageSize & 0xFFFFFFFF, 4);
        image.zeros(8 + 4 + 52 + 8 + 8 + 16); // CheckSum, TimeDateStamp, name, VersionInfo, Cv, Misc, Reserved
    }
    for (std::size_t i = 0; i < contents.modules.size(); ++i)
    {
        const auto& module = contents.modules[i];
        image.patch32(entries[i] + 20, image.appendString(module.imagePath));
        const std::uint32_t record = image.size();
        image.append(0x53445352, 4); // "RSDS"
        // The build id's bytes stay in file order, so readers match the GUID against the real files.
        image.appendBytes(module.uuid.data(), module.uuid.size());
        image.append(0, 4); // age
        image.appendBytes(module.imagePath.data(), module.imagePath.size());
        image.append(0, 1);
        // Offsets 76 and 80 of an entry hold the record's size and position. With a 6-byte path
        // the size is 4 + 16 + 4 + 6 + 1 = 31.
        image.patch32(entries[i] + 76, image.size() - record);
        image.patch32(entries[i] + 80, record);
    }

    const std::uint32_t exception = image.size();
    image.append(contents.threads[0].threadId & 0xFFFFFFFF, 4);
    image.append(0, 4);
    image.append(contents.exceptionType, 4);
    // This field has room for the low 32 bits only; the whole code follows below as the first
    // parameter.
    image.append(std::uint64_t(contents.exceptionCodes[0]) & 0xFFFFFFFF, 4);
    image.append(0, 8);
    image.append(contents.exceptionAddress, 8);
    image.append(2, 4);
    image.append(0, 4);
    image.append(std::uint64_t(contents.exceptionCodes[0]), 8);
    image.append(std::uint64_t(contents.exceptionCodes[1]), 8);
    image.zeros(13 * 8);
    image.append(contextSize, 4);
    // Points at the first thread's context instead of writing a second copy.
    image.append(placements[0].contextOffset, 4);

    // The sizes cover each count and its fixed entries, not the strings and records appended
    // behind them.
    const std::uint32_t streams[5][3] = {
        {7, systemInfoSize, systemInfo},
        {3, 4 + threadEntrySize * std::uint32_t(contents.threads.size()), threadList},
        {5, 4 + memoryEntrySize * std::uint32_t(contents.threads.size()), memoryList},
        {4, 4 + moduleEntrySize * std::uint32_t(contents.modules.size()), moduleList},
        {6, exceptionStreamSize, exception},
    };
    // Word j of entry i lies at 32 + 12i + 4j, so the exception stream's offset goes to 32 + 48 +
    // 8 = 88.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j)
            image.patch32(std::uint32_t(32 + 12 * i + 4 * j), streams[i][j]);

    try
    {
        // Through a temporary sibling renamed when whole: a disk that fills mid-write leaves no file that
        // looks like a minidump, and the space is given back.
        Files::replaceFileAtomically(path, std::string_view(reinterpret_cast<const char*>(image.bytes.data()),
                                                            image.bytes.size()));
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace kesp::CrashReporting::Detail
