// The steps root takes in a system folder, each by descriptor: a folder is reached from "/" one name at a
// time, never through a link and only through folders nobody but root can change, and everything after that
// is made, copied, renamed and removed relative to those descriptors. The daemon's install and its recovery
// use them, so no name swapped by someone else can send root anywhere else.
//
//     auto folder = openRootFolder("/opt/Ostrel/Applications", FolderCreation::create);
//     if (!folder) ...                                    // a link, or a folder another user may change
//     copyInto(payload.get(), folder.get(), "Echo.app");  // links stay links, everything root's, no set-id
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::install
{

// An open file descriptor that closes itself; -1 when empty.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : descriptor(fd) {}
    Descriptor(Descriptor&& other) noexcept : descriptor(std::exchange(other.descriptor, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return descriptor; }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(descriptor, -1); }
    explicit operator bool() const { return descriptor >= 0; }

private:
    int descriptor = -1;
};

enum class FolderCreation
{
    // A missing folder refuses the walk.
    none,
    // Missing folders are made, root's with mode 0755, and checked like the others.
    create,
};

// The absolute folder, walked from "/" with O_NOFOLLOW | O_DIRECTORY: every folder on the way, the last one
// included, belongs to root and is writable by nobody else unless it is sticky (where nobody else can
// rename or remove root's entries). Empty when a component is a link, not a folder, someone else's, writable
// by others, missing (without `create`), or the path is not absolute or holds "." or "..".
Descriptor openRootFolder(const std::filesystem::path& folder, FolderCreation creation);

// The folder `name` inside `parent` under the same rule; empty otherwise.
Descriptor openRootChild(int parent, const std::string& name, FolderCreation creation);

// Whether openRootFolder would accept the folder, treating missing folders as root's (root makes them).
bool onlyRootCanChange(const std::filesystem::path& folder);

// Makes a fresh folder of root's, mode 0700, inside `parent`, named `prefix` and six random letters, and
// opens it. Empty on failure; `name` is its name.
Descriptor makePrivateFolder(int parent, const std::string& prefix, std::string& name);

// Copies `source` (an open regular file or folder, read through its descriptor) to `name` inside `target`,
// which must not exist yet: links are copied as links, each entry is opened below its folder's descriptor
// without following a link, and every copy belongs to root with its mode's write bits for others and set-id
// bits dropped. False when the tree holds anything but files, folders and links, nests deeper than 256
// folders or a step fails; what was copied so far is left for the caller to remove.
[[nodiscard]] bool copyInto(int source, int target, const std::string& name);

// Removes `name` inside `parent` and, for a folder, everything below it, without following any link. False
// when something is left.
bool removeTree(int parent, const std::string& name);

// The names inside the folder, "." and ".." left out.
std::vector<std::string> namesIn(int folder);

// Whether `name` inside `parent` exists at all, a dangling link included.
bool existsIn(int parent, const std::string& name);

} // namespace ostrel::install
