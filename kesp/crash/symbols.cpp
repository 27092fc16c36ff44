/*
 * Turns raw addresses of a process into named frames and copies its image list and stacks, using
 * /proc/<pid>/maps, process_vm_readv and the ELF files on disk. The parts meet in symbolizeFrames:
 * it finds the image around an address, opens that image's file, compares the file's build id with
 * the one in the process's memory and only then looks up a function. Reads that fail give empty or
 * shorter results instead of errors, so a report can still be made from what was readable.
 */
#include "kesp/crash/symbols.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/uio.h>

namespace kesp::CrashReporting::Detail
{
namespace
{

struct Mapping
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string permissions;
    std::uint64_t offset = 0;
    std::string path;
};

std::vector<Mapping> readMaps(pid_t pid)
{
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        Mapping mapping;
        unsigned long long start = 0, end = 0, offset = 0;
        char permissions[8] = {};
        int pathAt = 0;
        // The device and inode are skipped with %*s. %n, which sscanf leaves out of its result,
        // records where the path begins, so a path with spaces stays whole and a full line still
        // counts as 4 fields.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, permissions, &offset,
                        &pathAt) < 4)
            continue;
        mapping.start = start;
        mapping.end = end;
        mapping.permissions = permissions;
        mapping.offset = offset;
        // An anonymous mapping has no text after the inode, so its path stays empty.
        if (pathAt > 0 && std::size_t(pathAt) <= line.size())
            mapping.path = line.substr(std::size_t(pathAt));
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

// The note payload of type NT_GNU_BUILD_ID named "GNU" inside a run of notes.
std::string findBuildIdNote(const unsigned char* notes, std::size_t size)
{
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= size)
    {
        Elf64_Nhdr header;
        std::memcpy(&header, notes + at, sizeof header);
        const std::size_t nameAt = at + sizeof header;
        // Name and payload are each padded to 4 bytes. After the 12-byte header, a 4-byte name
        // puts the payload at 16, and a 20-byte id puts the next note at 36.
        const std::size_t descAt = nameAt + ((header.n_namesz + 3) & ~std::size_t(3));
        const std::size_t next = descAt + ((header.n_descsz + 3) & ~std::size_t(3));
        // descAt is compared first, because size - descAt would wrap around for a name that runs
        // past the buffer.
        if (descAt > size || header.n_descsz > size - descAt)
            break;
        // The length 4 includes the NUL of "GNU". The check above has already placed those bytes
        // inside the buffer.
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(notes + nameAt, "GNU", 4) == 0)
            return std::string(reinterpret_cast<const char*>(notes + descAt), header.n_descsz);
        at = next;
    }
    return {};
}

// Keeps "headers read, but no build id found" apart from "headers not readable". symbolizeFrames
// compares ids only when known is true, so a known but empty id matches only a file that has none
// either.
struct MemoryBuildId
{
    bool known = false;
    std::string id;
};

MemoryBuildId buildIdInMemory(pid_t pid, std::uint64_t header)
{
    Elf64_Ehdr elf{};
    if (pid <= 0 || !readProcessMemory(pid, header, &elf, sizeof elf))
        return {};
    // These values come from another process's memory, so the entry count and size are checked
    // before they decide how much is allocated and read.
    if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.e_phnum > 256 || elf.e_phentsize != sizeof(Elf64_Phdr))
        return {};
    std::vector<Elf64_Phdr> phdrs(elf.e_phnum);
    if (!readProcessMemory(pid, header + elf.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr)))
        return {};
    // The segment at file offset 0 contains the ELF header, so its p_vaddr corresponds to
    // `header`. If it is 0x400000 and a note segment has p_vaddr 0x400338, the note is read at
    // header + 0x338, wherever the image was loaded.
    std::uint64_t firstVaddr = 0;
    bool haveFirst = false;
    for (const auto& phdr : phdrs)
        if (phdr.p_type == PT_LOAD && phdr.p_offset == 0)
        {
            firstVaddr = phdr.p_vaddr;
            haveFirst = true;
            break;
        }
    if (!haveFirst)
        return {};
    MemoryBuildId result;
    result.known = true;
    for (const auto& phdr : phdrs)
    {
        // The 64 KiB limit bounds the buffer, whose size is dictated by the other process.
        if (phdr.p_type != PT_NOTE || phdr.p_filesz == 0 || phdr.p_filesz > 65536)
            continue;
        std::vector<unsigned char> notes(phdr.p_filesz);
        if (!readProcessMemory(pid, header + (phdr.p_vaddr - firstVaddr), notes.data(), notes.size()))
            continue;
        result.id = findBuildIdNote(notes.data(), notes.size());
        if (!result.id.empty())
            break;
    }
    return result;
}

} // namespace

bool readProcessMemory(pid_t pid, std::uint64_t address, void* target, std::size_t size)
{
    // An empty request succeeds without a system call, whatever the pid or address.
    if (size == 0)
        return true;
    struct iovec local{target, size};
    struct iovec remote{reinterpret_cast<void*>(address), size};
    // The call may transfer fewer bytes when part of the range is unreadable. That counts as
    // failure, though target may already be partly overwritten.
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

std::string readBuildIdFromMemory(pid_t pid, std::uint64_t header)
{
    return buildIdInMemory(pid, header).id;
}

std::vector<ImageRange> imagesFromBlock(const SharedState& block)
{
    std::vector<ImageRange> images;
    // A count beyond the images array is cut to 1024, so the loop stays inside the block.
    const std::uint32_t count = std::min<std::uint32_t>(block.imageCount, 1024);
    for (std::uint32_t i = 0; i < count; ++i)
        images.push_back({block.images[i].header, block.images[i].textSize,
                          std::string(fieldText(block.images[i].path))});
    return images;
}

std::vector<LoadedImage> readImageList(pid_t pid)
{
    std::vector<LoadedImage> images;
    for (const auto& mapping : readMaps(pid))
    {
        // Anonymous memory and names such as [stack] or [vdso] have no file on disk to take
        // symbols from.
        if (mapping.path.empty() || mapping.path[0] != '/')
            continue;
        // The mapping at file offset 0 holds the ELF header and starts a new image; later mappings
        // of the same path only extend it.
        if (mapping.offset == 0)
        {
            LoadedImage image;
            image.loadAddress = mapping.start;
            image.imagePath = mapping.path;
            images.push_back(std::move(image));
        }
        if (mapping.permissions.find('x') == std::string::npos)
            continue;
        // Searched from the back, so a file mapped twice extends its latest copy. A header at
        // 0x1000 and code ending at 0x9000 give a size of 0x8000; mappings without execute
        // permission add nothing.
        for (auto it = images.rbegin(); it != images.rend(); ++it)
            if (it->imagePath == mapping.path)
            {
                it->imageSize = std::max(it->imageSize, mapping.end - it->loadAddress);
                break;
            }
    }
    // Data files mapped from disk have no code; they are no images.
    std::erase_if(images, [](const LoadedImage& image) { return image.imageSize == 0; });
    // Cut before the build ids are read, so no memory is read for images that are dropped.
    if (images.size() > 1024)
        images.resize(1024);
    for (auto& image : images)
    {
        const auto id = readBuildIdFromMemory(pid, image.loadAddress);
        // Copies no more than either side holds: a longer id loses its tail, and an empty one
        // leaves uuid untouched.
        std::memcpy(image.uuid.data(), id.data(), std::min(id.size(), image.uuid.size()));
    }
    return images;
}

std::vector<ImageRange> toImageRanges(const std::vector<LoadedImage>& images)
{
    std::vector<ImageRange> ranges;
    for (const auto& image : images)
        ranges.push_back({image.loadAddress, image.imageSize, image.imagePath});
    return ranges;
}

std::string formatModuleUuid(std::string_view buildId)
{
    if (buildId.empty())
        return {};
    // A shorter id is filled up with zero bytes, so a non-empty id gives 36 characters: 32 digits
    // and 4 dashes. The two bytes AB CD become ABCD0000-0000-0000-0000-000000000000.
    unsigned char bytes[16] = {};
    std::memcpy(bytes, buildId.data(), std::min<std::size_t>(buildId.size(), 16));
    std::string text;
    for (int i = 0; i < 16; ++i)
    {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
    }
    return text;
}

std::string demangleSymbol(const char* name)
{
    int status = -1;
    // __cxa_demangle returns memory from malloc, so the pointer must release it with free.
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Reads everything once, up front. The symbols hold only offsets into `strings`, which points into
// the mapping, so names can be read only as long as `file` is alive.
LoadedLibrarySymbolReader::LoadedLibrarySymbolReader(FilePath path) : file(std::move(path))
{
    const auto* data = static_cast<const unsigned char*>(file.getData());
    const std::uint64_t size = file.getSize();
    if (data == nullptr || size < sizeof(Elf64_Ehdr) || std::memcmp(data, ELFMAG, SELFMAG) != 0 ||
        data[EI_CLASS] != ELFCLASS64)
        return;
    Elf64_Ehdr elf;
    std::memcpy(&elf, data, sizeof elf);
    // Subtracts instead of adding, because offset + length could overflow with values from a
    // damaged file. For size 100, offset 90 and length 20, the test is 20 <= 10 and fails.
    const auto fits = [size](std::uint64_t offset, std::uint64_t length)
    { return offset <= size && length <= size - offset; };

    // Program headers: the base of the lowest segment and the build id note.
    bool haveBase = false;
    if (elf.e_phentsize == sizeof(Elf64_Phdr) && fits(elf.e_phoff, std::uint64_t(elf.e_phnum) * sizeof(Elf64_Phdr)))
    {
        for (int i = 0; i < elf.e_phnum; ++i)
        {
            Elf64_Phdr phdr;
            std::memcpy(&phdr, data + elf.e_phoff + std::uint64_t(i) * sizeof phdr, sizeof phdr);
            // The base is the link address that the file's first byte would have. A segment with
            // p_vaddr 0x401000 and p_offset 0x1000 gives 0x400000. Lookups add it to an offset
            // from the image's header to reach the scale of the symbol values.
            if (phdr.p_type == PT_LOAD && (!haveBase || phdr.p_vaddr - phdr.p_offset < base))
            {
                base = phdr.p_vaddr - phdr.p_offset;
                haveBase = true;
            }
            if (phdr.p_type == PT_NOTE && buildId.empty() && fits(phdr.p_offset, phdr.p_filesz))
                buildId = findBuildIdNote(data + phdr.p_offset, phdr.p_filesz);
        }
    }
    // Set before the sections are looked at: a file without a usable symbol table still has a
    // build id to compare and simply names no function.
    valid = true;

    if (elf.e_shentsize != sizeof(Elf64_Shdr) || !fits(elf.e_shoff, std::uint64_t(elf.e_shnum) * sizeof(Elf64_Shdr)))
        return;
    const auto section = [&](std::uint32_t index)
    {
        Elf64_Shdr header;
        std::memcpy(&header, data + elf.e_shoff + std::uint64_t(index) * sizeof header, sizeof header);
        return header;
    };
    std::optional<Elf64_Shdr> table;
    // The full table comes first because it also lists local functions; a stripped file usually
    // keeps only the dynamic one. The two are not merged.
    for (std::uint32_t kind : {std::uint32_t(SHT_SYMTAB), std::uint32_t(SHT_DYNSYM)})
    {
        for (std::uint32_t i = 0; i < elf.e_shnum && !table; ++i)
            if (section(i).sh_type == kind)
                table = section(i);
        if (table)
            break;
    }
    // For a symbol table, sh_link is the index of the section that holds its names.
    if (!table || table->sh_link >= elf.e_shnum || !fits(table->sh_offset, table->sh_size))
        return;
    const auto names = section(table->sh_link);
    if (!fits(names.sh_offset, names.sh_size))
        return;
    strings = reinterpret_cast<const char*>(data + names.sh_offset);
    stringsSize = names.sh_size;
    const std::uint64_t count = table->sh_size / sizeof(Elf64_Sym);
    for (std::uint64_t i = 0; i < count; ++i)
    {
        Elf64_Sym symbol;
        // Copied out rather than cast, since an offset taken from the file need not be aligned for
        // the struct.
        std::memcpy(&symbol, data + table->sh_offset + i * sizeof symbol, sizeof symbol);
        const auto type = ELF64_ST_TYPE(symbol.st_info);
        // Undefined entries are imports whose code lies in another file. Dropping names outside
        // the string table lets the lookup subtract nameOffset from stringsSize without wrapping.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_value == 0 ||
            symbol.st_name >= stringsSize)
            continue;
        symbols.push_back({symbol.st_value, symbol.st_size, symbol.st_name});
    }
    // The sort must be stable: the choice among aliases in findFunctionContainingOffset relies on
    // equal addresses keeping the table's order.
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
}

std::optional<std::pair<std::string, std::uint64_t>>
LoadedLibrarySymbolReader::findFunctionContainingOffset(std::uint64_t offset) const
{
    if (!valid || symbols.empty())
        return std::nullopt;
    const std::uint64_t target = base + offset;
    // This finds the first function that starts after the target, so the candidate is the one
    // before it. With starts 0x1000, 0x1100 and 0x1200 and target 0x1150, it points to 0x1200 and
    // the step back gives 0x1100. At the first entry there is nothing to step back to.
    auto it = std::upper_bound(symbols.begin(), symbols.end(), target,
                               [](std::uint64_t value, const Symbol& symbol) { return value < symbol.value; });
    if (it == symbols.begin())
        return std::nullopt;
    --it;
    // Among aliases of one address the earlier entry of the table names it.
    while (it != symbols.begin() && std::prev(it)->value == it->value)
        --it;
    // A size of 0 means the file states none; such a function is taken to reach up to the next
    // start.
    if (it->size != 0 && target - it->value >= it->size)
        return std::nullopt;
    const char* name = strings + it->nameOffset;
    // Bounded by the string table, in case its last name has no NUL.
    const std::size_t length = strnlen(name, std::size_t(stringsSize - it->nameOffset));
    return std::pair{std::string(name, length), target - it->value};
}

Zu::Vector<StackFrame> symbolizeFrames(const std::vector<ImageRange>& images, pid_t pid,
                                       const std::uint64_t* addresses, std::size_t count,
                                       bool allReturnAddresses)
{
    Zu::Vector<StackFrame> frames;
    // Both caches last for one call, as frames of one stack often share images. Readers are keyed
    // by path and memory ids by load address, so two loaded copies of a file share a reader but
    // are checked separately.
    std::vector<std::unique_ptr<LoadedLibrarySymbolReader>> readers;
    std::vector<std::pair<std::uint64_t, MemoryBuildId>> memoryIds;
    const std::size_t imageCount = std::min<std::size_t>(images.size(), 1024);
    count = std::min<std::size_t>(count, 128);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::uint64_t address = addresses[i];
        // A return address points behind the call, which can already be the next function. For a
        // function at 0x1000 of size 0x20 that ends in a call, 0x1020 is looked up as 0x101F; the
        // distance 31 plus lookBack prints "+ 32".
        const std::uint64_t lookBack = allReturnAddresses || i > 0 ? 1 : 0;
        StackFrame frame;
        frame.offset = address;
        const ImageRange* image = nullptr;
        for (std::size_t j = 0; j < imageCount; ++j)
            if (images[j].loadAddress <= address && address - images[j].loadAddress < images[j].size)
            {
                image = &images[j];
                break;
            }
        if (image == nullptr)
        {
            // Addresses outside the images still get a frame, so frame i belongs to addresses[i].
            frames.push_back(std::move(frame));
            continue;
        }
        frame.modulePath = image->path.substr(0, 512);
        frame.moduleBase = image->loadAddress;
        frame.offset = address - image->loadAddress;

        auto reader = std::find_if(readers.begin(), readers.end(),
                                   [&](const auto& r) { return r->getPath().toString() == frame.modulePath; });
        if (reader == readers.end())
        {
            readers.push_back(std::make_unique<LoadedLibrarySymbolReader>(FilePath(frame.modulePath)));
            reader = std::prev(readers.end());
        }
        auto memory = std::find_if(memoryIds.begin(), memoryIds.end(),
                                   [&](const auto& entry) { return entry.first == image->loadAddress; });
        if (memory == memoryIds.end())
        {
            memoryIds.emplace_back(image->loadAddress, buildIdInMemory(pid, image->loadAddress));
            memory = std::prev(memoryIds.end());
        }
        const auto& symbols = **reader;
        // A file replaced on disk since the process loaded it would name the wrong functions.
        if (!symbols.isValid() || (memory->second.known && memory->second.id != symbols.getBuildId()))
        {
            // The frame keeps its module and offset, but no uuid or symbol. If the build id in
            // memory is not known, the file is used without the comparison.
            frames.push_back(std::move(frame));
            continue;
        }
        frame.moduleUuid = formatModuleUuid(symbols.getBuildId());
        // Without this test, offset 0 of a return address would wrap around to a huge value.
        if (frame.offset >= lookBack)
            if (auto found = symbols.findFunctionContainingOffset(frame.offset - lookBack))
                frame.symbol = demangleSymbol(found->first.c_str()) + " + " + std::to_string(found->second + lookBack);
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<std::uint64_t> walkFramePointers(pid_t pid, const TaskThreadRegisters& registers, std::size_t maximum)
{
    std::vector<std::uint64_t> frames{registers.pc};
    std::uint64_t fp = registers.fp;
    if (fp == 0 || fp % 8 != 0)
        return frames;
    // A frame pointer addresses two words: the caller's saved frame pointer, then the return
    // address. A return address of 0 ends the chain.
    std::uint64_t pair[2];
    if (!readProcessMemory(pid, fp, pair, sizeof pair) || (pair[1] & addressMask) == 0)
        return frames;
    while (frames.size() < maximum)
    {
        frames.push_back(pair[1] & addressMask);
        const std::uint64_t next = pair[0];
        // The stack grows downwards, so a caller's frame must lie higher. Requiring this ends a
        // damaged or circular chain.
        if (next <= fp || next % 8 != 0)
            break;
        fp = next;
        if (!readProcessMemory(pid, fp, pair, sizeof pair) || (pair[1] & addressMask) == 0)
            break;
    }
    return frames;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> findThreadStack(pid_t pid, std::uint64_t stackPointer,
                                                                      std::uint64_t maximum)
{
    const auto maps = readMaps(pid);
    // The kernel lists mappings by ascending address, so this is the one that contains the stack
    // pointer or, if none does, the next above it.
    auto region = std::find_if(maps.begin(), maps.end(), [&](const Mapping& m) { return m.end > stackPointer; });
    if (region == maps.end())
        return std::nullopt;
    // No access at all marks a guard page, where the stack pointer lands after an overflow; the
    // stack proper begins in the next mapping.
    if (region->permissions.rfind("---", 0) == 0)
    {
        ++region;
        if (region == maps.end() || region->permissions.rfind("---", 0) == 0)
            return std::nullopt;
    }
    // With a guard page at 0x1000-0x2000 and a stack at 0x2000-0x9000, a stack pointer of 0x1F00
    // gives 0x2000-0x9000 and one of 0x2800 gives 0x2800-0x9000.
    const std::uint64_t start = std::max(region->start, stackPointer);
    const std::uint64_t end = std::min(start + maximum, region->end);
    return std::pair{start, end};
}

MinidumpThread captureThread(pid_t pid, std::uint64_t threadId, const TaskThreadRegisters& registers)
{
    MinidumpThread thread;
    thread.threadId = threadId;
    thread.registers = registers;
    const auto range = findThreadStack(pid, registers.sp, 0x100000);
    // The registers are worth keeping even when no stack can be found.
    if (!range)
        return thread;
    thread.stackStart = range->first;
    thread.stackEnd = range->second;
    thread.stackBytes.resize(range->second - range->first);
    // The read is all or nothing. After a failure the range stays set while the bytes are empty,
    // so the range alone does not show that the stack was copied.
    if (!readProcessMemory(pid, range->first, thread.stackBytes.data(), thread.stackBytes.size()))
        thread.stackBytes.clear();
    return thread;
}

} // namespace kesp::CrashReporting::Detail
