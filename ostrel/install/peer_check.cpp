/*
 * Decides whether a process connected over a Unix socket runs a program signed by a trusted key,
 * judging it by what /proc shows: its environment, its running image and its executable mappings.
 * The judgement is bracketed by two readings of the process identity, and a pidfd is polled once
 * the evidence has been read, so a verdict is not given to a process that changed or ended
 * meanwhile. Verdicts are cached per sender and connection, verified programs per sender. One
 * mutex covers both caches and the queues of the worker threads, and it is released while a
 * process is examined and while callers are told. A refusal is a result with an empty team and a
 * reason; those marked transient are not cached.
 */
#include "ostrel/install/peer_check.h"

#include "kesp/core/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace ostrel::install
{

namespace
{

// /proc files of one process are small; one past these limits is not a process we serve.
constexpr size_t environmentLimit = 4 << 20;
constexpr size_t mapsLimit = 16 << 20;
// Caps the allocation in readSignature, which sizes its string from fstat before it reads a byte.
constexpr size_t signatureLimit = 16 * 1024;

// The variables through which the loader takes code the program did not name.
constexpr std::array<std::string_view, 3> loaderVariables = {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="};

// Owns one descriptor, so the many early returns below need no close of their own. Copying is
// deleted because two owners would close the same number twice, the second time perhaps a
// descriptor opened since. A negative number from a failed open may be held and is not closed.
struct Descriptor
{
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A whole file of /proc (whose size reads as zero), or nullopt when it cannot be read or passes the limit.
std::optional<std::string> readProcFile(const std::string& path, size_t limit)
{
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;)
    {
        const auto n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        // A short read is not the end of a /proc file; a read of zero bytes is, and then the text
        // is whole.
        if (n == 0)
            return text;
        // Tested before the append, so the text never grows past the limit. A file of exactly
        // `limit` bytes still passes.
        if (text.size() + size_t(n) > limit)
            return std::nullopt;
        text.append(buffer, size_t(n));
    }
}

// A small regular file's text, not followed through a link at its end.
std::optional<std::string> readSignature(const fs::path& path)
{
    // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO; the S_ISREG test
    // then turns away whatever is not a regular file.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status{};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        size_t(status.st_size) > signatureLimit)
        return std::nullopt;
    std::string text(size_t(status.st_size), '\0');
    size_t done = 0;
    while (done < text.size())
    {
        const auto n = ::read(file.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes here means the file shrank after fstat. A partial signature is not handed on.
        if (n <= 0)
            return std::nullopt;
        done += size_t(n);
    }
    return text;
}

// The loader variable the environment sets, or empty.
std::string loaderVariableIn(std::string_view environment)
{
    // Entries are separated by NUL bytes. In "A=1\0LD_AUDIT=x\0" the first entry matches nothing
    // and the second returns "LD_AUDIT", cut before its '='. Since the table's names include the
    // '=', a longer name such as LD_AUDIT_X does not match, while a variable set to nothing does.
    while (!environment.empty())
    {
        const auto end = std::min(environment.find('\0'), environment.size());
        const auto entry = environment.substr(0, end);
        for (auto variable : loaderVariables)
            if (entry.starts_with(variable))
                return std::string(variable.substr(0, variable.size() - 1));
        // The last entry may lack its NUL; without the min, remove_prefix would then step one past
        // the end, which is undefined.
        environment.remove_prefix(std::min(end + 1, environment.size()));
    }
    return {};
}

// Device and inode together tell files apart where a path cannot, since a path can be made to name
// another file. The defaulted comparison also supplies the ordering that std::set needs.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& status)
{
    return {status.st_dev, status.st_ino};
}

// One executable mapping of /proc/<pid>/maps.
struct Mapping
{
    // Kept as the text of the maps line, because mappedFileStatus uses it as an entry name under
    // map_files.
    std::string range;
    FileIdentity file;
    std::string path;
};

// The file-backed executable mappings; nullopt when a line does not parse.
std::optional<std::vector<Mapping>> executableMappings(std::string_view maps)
{
    std::vector<Mapping> mappings;
    while (!maps.empty())
    {
        const auto end = std::min(maps.find('\n'), maps.size());
        std::string_view line = maps.substr(0, end);
        maps.remove_prefix(std::min(end + 1, maps.size()));
        if (line.empty())
            continue;
        // address perms offset dev inode [path]
        std::array<std::string_view, 5> fields;
        // Takes the five leading fields and leaves the rest in `line`. From "7f10-7f20 r-xp 0
        // fd:10 42   /opt/a b.so" the fields end at 42 and "   /opt/a b.so" remains, so a path
        // with spaces stays in one piece.
        for (auto& field : fields)
        {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos)
                return std::nullopt;
            line.remove_prefix(start);
            const auto stop = std::min(line.find(' '), line.size());
            field = line.substr(0, stop);
            line.remove_prefix(stop);
        }
        const auto& [range, perms, offset, device, inode] = fields;
        // The third character of perms is the execute bit, as in "r-xp". Mappings without it are
        // left out and so are not judged at all.
        if (perms.size() < 3 || perms[2] != 'x')
            continue;
        // The device is written as hexadecimal major:minor and the inode in decimal: "fd:10" gives
        // major 253 and minor 16. makedev below packs the pair into the form of st_dev, so that
        // the two can be compared.
        const auto colon = device.find(':');
        unsigned major = 0, minor = 0;
        unsigned long long inodeNumber = 0;
        try
        {
            if (colon == std::string_view::npos)
                return std::nullopt;
            major = unsigned(std::stoul(std::string(device.substr(0, colon)), nullptr, 16));
            minor = unsigned(std::stoul(std::string(device.substr(colon + 1)), nullptr, 16));
            inodeNumber = std::stoull(std::string(inode));
        }
        catch (const std::exception&)
        {
            return std::nullopt;
        }
        const auto pathStart = line.find_first_not_of(' ');
        // Anonymous code (the vDSO, a JIT's pages, also when a JIT maps a memory file of its own) has no file to
        // judge; whoever could put code there runs in the process already.
        if (inodeNumber == 0 || (pathStart != std::string_view::npos && line.substr(pathStart).starts_with("/memfd:")))
            continue;
        mappings.push_back({std::string(range), {makedev(major, minor), ino_t(inodeNumber)},
                            pathStart == std::string_view::npos ? std::string() : std::string(line.substr(pathStart))});
    }
    return mappings;
}

// The status of the file a mapping shows: through map_files when we may open it (root), which names the
// mapped file itself; otherwise the path, as long as it still names the same file.
std::optional<struct stat> mappedFileStatus(const std::string& proc, const Mapping& mapping)
{
    struct stat status{};
    Descriptor mapped(::open((proc + "/map_files/" + mapping.range).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (mapped.fd >= 0 && ::fstat(mapped.fd, &status) == 0)
        return status;
    // The path is believed when it is absolute and its device and inode equal those in the maps
    // line. A file replaced since it was mapped therefore yields nullopt, which checkPinned turns
    // into a refusal.
    if (mapping.path.empty() || mapping.path.front() != '/' || ::stat(mapping.path.c_str(), &status) != 0 ||
        identityOf(status) != mapping.file)
        return std::nullopt;
    return status;
}

// Judges by owner and mode, not by location: a root-owned regular file with mode 0755 passes, one
// with 0775 does not, as its group could rewrite it.
bool isSystemFile(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The bundle a program path lies in, when it is "<Name>.app/Contents/Linux/<program>".
fs::path bundleOf(const fs::path& program)
{
    // For /opt/Tool.app/Contents/Linux/tool, `contents` is /opt/Tool.app/Contents and `bundle` is
    // /opt/Tool.app. Any other layout gives an empty path, which callers take as "not bundled".
    const auto contents = program.parent_path().parent_path();
    const auto bundle = contents.parent_path();
    if (program.parent_path().filename() == "Linux" && contents.filename() == "Contents" && bundle.extension() == ".app")
        return bundle;
    return {};
}

bool isInside(const fs::path& path, const fs::path& folder)
{
    const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// The empty team is what marks the result as a refusal; judge keeps a program as verified just
// when the team is filled.
PeerCheck refused(std::string why)
{
    return {{}, std::move(why)};
}

// With `program` holding a team, the signature of the running image was verified before and is not read
// again; otherwise it receives what the verification found.
PeerCheck checkPinned(int processId, const std::vector<PublicKey>& trusted, const PeerCheckLimits& limits,
                      VerifiedProgram& program)
{
    // The clock starts before /proc is read, so that reading uses up part of the time the
    // signature check is given.
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    const std::string proc = "/proc/" + std::to_string(processId);

    const auto environment = readProcFile(proc + "/environ", environmentLimit);
    if (!environment)
        return refused("its environment cannot be read");
    if (auto variable = loaderVariableIn(*environment); !variable.empty())
        return refused("it was started with " + variable);

    // Opening or statting this link reaches the running file itself, even if it was renamed or
    // replaced on disk. `path` is merely the name the link shows, so the two must be compared
    // before anything found by path counts for the process.
    const fs::path image = proc + "/exe";
    std::error_code error;
    const auto path = fs::read_symlink(image, error);
    struct stat running{};
    if (error || ::stat(image.c_str(), &running) != 0)
        return refused("its program cannot be read");
    if (std::uint64_t(running.st_size) > limits.programBytes)
        return refused("its program is too large to check");
    const auto bundle = bundleOf(path);
    // The running image must be the bundle's file, before and after the bundle is checked.
    const auto isBundledImage = [&]
    {
        // Refreshes the outer `running` as well. lstat is used so that a symbolic link put at the
        // path fails the regular-file test instead of being followed.
        struct stat onDisk{};
        return ::stat(image.c_str(), &running) == 0 && ::lstat(path.c_str(), &onDisk) == 0 &&
               S_ISREG(onDisk.st_mode) && identityOf(running) == identityOf(onDisk);
    };

    const auto maps = readProcFile(proc + "/maps", mapsLimit);
    const auto mappings = maps ? executableMappings(*maps) : std::nullopt;
    if (!mappings)
        return refused("its mappings cannot be read");
    // Starts with the running image, so its own code segments are skipped below. Accepted files
    // are added, so a library mapped in several executable ranges is judged once.
    std::set<FileIdentity> judged{identityOf(running)};
    // The files of the bundle it maps, which must be the very files whose bytes the signature check read:
    // a file put back at the same path after it was mapped is another file.
    std::vector<std::pair<FileIdentity, std::string>> bundleFiles;
    if (!bundle.empty())
        bundleFiles.emplace_back(identityOf(running), path.string());
    for (const auto& mapping : *mappings)
    {
        if (judged.contains(mapping.file))
            continue;
        const auto status = mappedFileStatus(proc, mapping);
        // Stays false when the mapped file could not be identified. The branch order matters: a
        // file inside the bundle is not accepted merely because root owns it, but goes to
        // `bundleFiles`, to be matched against the signed files at the end.
        bool allowed = false;
        if (status && identityOf(*status) == identityOf(running))
            allowed = true;
        else if (status && !bundle.empty() && isInside(mapping.path, bundle))
        {
            struct stat onDisk{};
            // This shows just that the path still names the mapped file. Whether its bytes were
            // covered by the signature is settled by the last loop.
            allowed = ::lstat(mapping.path.c_str(), &onDisk) == 0 && S_ISREG(onDisk.st_mode) &&
                      identityOf(onDisk) == identityOf(*status);
            bundleFiles.emplace_back(identityOf(*status), mapping.path);
        }
        else if (status)
            allowed = isSystemFile(*status);
        if (!allowed)
            return refused("it maps " + kesp::textForLog(mapping.path) + ", neither signed nor a system library");
        judged.insert(mapping.file);
    }

    if (program.team.empty())
    {
        bool outOfTime = false;
        const CheckLimits checkLimits{limits.programBytes, deadline, limits.bytesPerSecond, &outOfTime};
        SignedIdentity signer;
        // A detached signature beside the program, /opt/tool.minisig for /opt/tool, takes
        // precedence; once it is readable the bundle is not tried, even if the signature fails.
        // The program is read through `image`, hence from the running file. A bundle is read by
        // its path, which is why that branch needs isBundledImage on both sides.
        if (auto signature = readSignature(fs::path(path.string() + ".minisig")))
            signer = signedIdentityOf(image, *signature, trusted, true, checkLimits);
        else if (!bundle.empty() && isBundledImage())
        {
            signer = signedIdentityOf(bundle, trusted, checkLimits);
            if (!isBundledImage())
                signer = {};
        }
        // Tested before the general refusal, so that running out of time is reported as transient.
        // judge does not cache such a result, and a later request checks again.
        if (signer.team.empty() && outOfTime)
            return {{}, "its program could not be checked in time", true};
        if (signer.team.empty())
            return refused("its program is not signed by a trusted key");
        program.team = signer.team;
        program.files = std::move(signer.files);
    }
    // Runs for an already verified program too: a bundled library it loaded since is matched
    // against the files recorded at the first verification. Outside a bundle the list is empty and
    // nothing is compared.
    for (const auto& [file, mapped] : bundleFiles)
        if (std::find(program.files.begin(), program.files.end(),
                      std::pair{std::uint64_t(file.device), std::uint64_t(file.inode)}) == program.files.end())
        {
            program = {};
            return refused("it maps " + kesp::textForLog(mapped) + ", not the file whose signature was checked");
        }
    return {program.team, {}};
}

} // namespace

// Identifies a process by more than its pid: a reused pid comes with another start time, and
// running a different program changes the device and inode of the image. judge reads this before
// and after its work and compares.
std::optional<ProcessIdentity> processIdentity(int processId)
{
    if (processId <= 0)
        return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(processId);
    const auto stat = readProcFile(proc + "/stat", 4096);
    struct stat image{};
    if (!stat || ::stat((proc + "/exe").c_str(), &image) != 0)
        return std::nullopt;
    // The command name in parentheses may hold anything, so the fields are counted from its last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // The view starts with the space before field 3, as in " S 1 ...". Each of the 19 passes drops
    // one field along with its leading space, so field 22 is left in front.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // After the name: state is field 3, start time field 22.
    for (int field = 3; field < 22; ++field)
    {
        // Searching from position 1 passes over the leading space; from 0 it would find that same
        // space again and never advance.
        const auto space = rest.find(' ', 1);
        if (space == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(space);
    }
    rest.remove_prefix(std::min<size_t>(1, rest.size()));
    std::uint64_t startTime = 0;
    for (char c : rest.substr(0, rest.find(' ')))
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        startTime = startTime * 10 + std::uint64_t(c - '0');
    }
    return ProcessIdentity{processId, startTime, std::uint64_t(image.st_dev), std::uint64_t(image.st_ino)};
}

namespace
{

// The inode of the socket at the other end of the Unix socket with this inode, through the kernel's socket
// diagnostics; 0 when it cannot be told.
std::uint64_t peerSocketOf(std::uint64_t socketInode)
{
    Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.fd < 0)
        return 0;
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    // The request carries a 32-bit inode, so the number is narrowed here and again in the
    // comparison with the answer.
    message.request.udiag_ino = unsigned(socketInode);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    // All ones tells the kernel that no cookie is known, so the socket is looked up by its inode
    // alone.
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof message))
        return 0;
    // The answer is small; a second of silence means the kernel has none to give.
    pollfd entry{diag.fd, POLLIN, 0};
    if (::poll(&entry, 1, 1000) <= 0)
        return 0;
    alignas(nlmsghdr) char answer[8192];
    const auto got = ::recv(diag.fd, answer, sizeof answer, 0);
    if (got <= 0)
        return 0;
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    auto length = unsigned(got);
    for (; NLMSG_OK(header, length); header = NLMSG_NEXT(header, length))
    {
        // An error reply has another message type and ends the search here with 0, as does a
        // message too short for the fixed part.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return 0;
        const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
        if (found->udiag_ino != unsigned(socketInode))
            continue;
        // What remains after the fixed part is attributes. With a 16-byte netlink header and a
        // 16-byte unix_diag_msg, a 40-byte message leaves 8: a 4-byte attribute header and the
        // 4-byte peer inode.
        auto attributesLength = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
        for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(found) + 1);
             RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength))
            if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t))
            {
                std::uint32_t peer = 0;
                std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                return peer;
            }
    }
    return 0;
}

// Whether the process holds the socket among its descriptors.
bool holdsSocket(const std::string& process, const std::string& link)
{
    const auto folder = "/proc/" + process + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr)
        return false;
    bool holds = false;
    char target[64];
    while (auto* entry = ::readdir(descriptors))
    {
        if (entry->d_name[0] == '.')
            continue;
        // readlinkat adds no NUL, so the view is bounded by the returned length. The longest link
        // sought, "socket:[4294967295]", has 19 characters, so a target cut off at 64 bytes cannot
        // match by accident.
        const auto length = ::readlinkat(::dirfd(descriptors), entry->d_name, target, sizeof target);
        if (length > 0 && std::string_view(target, size_t(length)) == link)
        {
            holds = true;
            break;
        }
    }
    ::closedir(descriptors);
    return holds;
}

// Wraps checkPinned so that the evidence belongs to one process, and turns exceptions into
// refusals carrying their text.
PeerCheck checkProcess(int processId, const std::vector<PublicKey>& trusted, const PeerCheckLimits& limits,
                       VerifiedProgram& program)
{
    try
    {
        // The pidfd pins the process: if it ends and its id is reused while we look, the poll below sees it.
        Descriptor pidfd(processId > 0 ? int(::syscall(SYS_pidfd_open, pid_t(processId), 0)) : -1);
        if (pidfd.fd < 0)
            return refused("it has ended");
        auto check = checkPinned(processId, trusted, limits, program);
        pollfd entry{pidfd.fd, POLLIN, 0};
        // A pidfd becomes readable when its process ends. With a timeout of 0 this just asks; any
        // result but zero, a poll error included, discards the verdict.
        if (::poll(&entry, 1, 0) != 0)
            return refused("it ended while it was checked");
        return check;
    }
    catch (const std::exception& e)
    {
        return refused(e.what());
    }
}

} // namespace

// Returns an empty string when no process besides the sender and this one was found holding the
// far end of the connection, otherwise the reason to refuse. Descriptors survive a fork and can be
// passed on, so a second holder could write on a connection that is credited to the sender.
std::string otherHolderOf(std::uint64_t connection, int sender)
{
    try
    {
        const auto peer = peerSocketOf(connection);
        if (peer == 0)
            return "its connection cannot be traced";
        const std::string link = "socket:[" + std::to_string(peer) + "]";
        const std::string self = std::to_string(::getpid());
        const std::string senderName = std::to_string(sender);
        DIR* processes = ::opendir("/proc");
        if (processes == nullptr)
            return "its connection cannot be traced";
        std::string holder;
        while (auto* entry = ::readdir(processes))
        {
            const std::string_view name = entry->d_name;
            // Entries of /proc whose names are all digits are processes; the rest are skipped.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
                name == senderName || name == self)
                continue;
            if (holdsSocket(std::string(name), link))
            {
                holder = std::string(name);
                break;
            }
        }
        ::closedir(processes);
        return holder.empty() ? std::string() : "pid " + holder + " holds its connection too";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

PeerChecker::PeerChecker(std::vector<PublicKey> trusted, PeerCheckLimits limits)
    : trusted(std::move(trusted)), limits(limits)
{
}

// The order matters: callers are taken out under the lock, the threads are joined while the
// members they use still exist, and then the callers are told. A worker still inside judge finds
// its key gone from `waiting` afterwards, so no caller is answered twice.
PeerChecker::~PeerChecker()
{
    std::map<Key, std::vector<Done>> left;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        left.swap(waiting);
    }
    wake.notify_all();
    for (auto& thread : threads)
        thread.join();
    for (auto& [key, callers] : left)
        for (auto& done : callers)
            done(PeerCheck{{}, "the check was stopped", true});
}

// A cached verdict, refusals included, is returned without looking at the process again. Otherwise
// the check runs on the calling thread, with the lock released first because judge takes it
// itself.
PeerCheck PeerChecker::check(const ProcessIdentity& sender, std::uint64_t connection)
{
    {
        std::lock_guard lock(mutex);
        if (auto known = connections.find({sender, connection}); known != connections.end())
            return known->second;
    }
    return judge(sender, connection);
}

PeerCheck PeerChecker::judge(const ProcessIdentity& sender, std::uint64_t connection)
{
    const auto unchanged = [&] { return processIdentity(sender.pid) == sender; };
    if (sender.pid <= 0)
        return refused("its process is not known");
    if (!unchanged())
        return refused("it ran another program when it asked");
    // A connection of 0 skips the search for other holders. The refusals up to this point return
    // directly and are not cached.
    if (connection != 0)
        if (auto holder = otherHolderOf(connection, sender.pid); !holder.empty())
            return refused(std::move(holder));
    // A known program's signature is not read again; its environment and mappings are, since a library it
    // loads later changes them.
    VerifiedProgram program;
    {
        std::lock_guard lock(mutex);
        if (auto known = programs.find(sender); known != programs.end())
            program = known->second;
    }
    // Works on a copy of the cached entry, so the mutex need not be held during the slow part. An
    // empty copy makes checkPinned verify the signature and fill it in.
    auto verdict = checkProcess(sender.pid, trusted, limits, program);
    if (!unchanged())
        return refused("it ran another program while it was checked");
    std::lock_guard lock(mutex);
    // Processes come and go; a full cache starts over rather than grow without end.
    if (!verdict.team.empty())
    {
        if (programs.size() >= 1024)
            programs.clear();
        programs[sender] = program;
    }
    if (!verdict.transient)
    {
        if (connections.size() >= 4096)
            connections.clear();
        connections[{sender, connection}] = verdict;
    }
    return verdict;
}

// Calls `done` on the calling thread, before returning, when the answer is cached or a limit is
// reached; otherwise a worker calls it later. Requests with the same sender and connection share
// one check. `done` runs without the mutex held, so it may use the checker itself.
void PeerChecker::checkLater(const ProcessIdentity& sender, std::uint64_t connection, Done done)
{
    std::optional<PeerCheck> answer;
    {
        std::lock_guard lock(mutex);
        const Key key{sender, connection};
        if (auto known = connections.find(key); known != connections.end())
            answer = known->second;
        else if (auto queued = waiting.find(key); queued != waiting.end())
        {
            if (queued->second.size() >= waitersLimit)
                answer = PeerCheck{{}, "too many checks are waiting", true};
            else
                queued->second.push_back(std::move(done));
        }
        else if (stopping || waiting.size() >= waitingLimit)
            answer = PeerCheck{{}, "too many checks are waiting", true};
        else
        {
            waiting[key].push_back(std::move(done));
            auto& queue = queuedBySender[sender.pid];
            // A pid stands in `turns` once, exactly while its queue is not empty. If one sender
            // queues A1, A2, A3 and another then B1, a single worker takes A1, B1, A2, A3, so a
            // busy sender cannot hold up the others for its whole queue.
            if (queue.empty())
                turns.push_back(sender.pid);
            queue.push_back(key);
            try
            {
                // Threads are started one per new check until threadCount is reached. A new one
                // blocks on the mutex until this block ends.
                if (threads.size() < size_t(threadCount))
                    threads.emplace_back([this] { work(); });
            }
            catch (const std::exception&)
            {
                // A thread that cannot start now leaves the check to those that run.
            }
        }
    }
    // `done` was moved away just on the paths that leave `answer` empty, so it is still whole
    // here.
    if (answer)
        done(*answer);
    else
        wake.notify_one();
}

void PeerChecker::work()
{
    std::unique_lock lock(mutex);
    for (;;)
    {
        wake.wait(lock, [&] { return stopping || !turns.empty(); });
        // Stopping wins over queued work; the destructor answers the callers that are left.
        if (stopping)
            return;
        // The sender whose turn it is gives one check, then goes to the back of the line.
        const int pid = turns.front();
        turns.pop_front();
        auto& queue = queuedBySender[pid];
        // Copied, since pop_front destroys the element. The erase below likewise destroys `queue`
        // itself, so the reference must not be used after it.
        const auto key = queue.front();
        queue.pop_front();
        if (queue.empty())
            queuedBySender.erase(pid);
        else
            turns.push_back(pid);
        lock.unlock();
        PeerCheck verdict;
        // An exception leaving a thread's function would end the whole program, so it becomes a
        // refusal for the callers.
        try
        {
            verdict = judge(key.first, key.second);
        }
        catch (const std::exception& e)
        {
            verdict = refused(e.what());
        }
        lock.lock();
        // The key stays in `waiting` while judge runs, so callers arriving meanwhile join this
        // check and get its verdict. Once it is extracted, a new request finds the cached verdict
        // or, after an uncached one, queues a fresh check.
        auto callers = waiting.extract(key);
        lock.unlock();
        if (!callers.empty())
            for (auto& done : callers.mapped())
                done(verdict);
        lock.lock();
    }
}

// A single check without caches: the empty VerifiedProgram forces the signature to be read. Unlike
// judge, it compares no process identity and looks for no other holders of a connection.
PeerCheck checkPeerProcess(int processId, const std::vector<PublicKey>& trusted, const PeerCheckLimits& limits)
{
    VerifiedProgram program;
    return checkProcess(processId, trusted, limits, program);
}

} // namespace ostrel::install
