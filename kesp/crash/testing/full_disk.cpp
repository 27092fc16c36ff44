// Runs programs on a nearly full disk, for the crash reporter's tests. Usage:
//   full_disk <free KiB> <mount point> <copy to> <program> <arguments…> [";;" <program> <arguments…>]…
// In a mount namespace of its own it mounts a small tmpfs at the (empty) mount point and fills it until
// only <free KiB> are left, then runs each program in turn with "{db}" in its arguments standing for
// <mount point>/db, waiting after each for every process it started (a crash handler outlives the program
// it reports on). It prints "exit <status>" per program (128 + the signal that ended it), copies
// <mount point>/db to <copy to> and exits 0. Exit code 77: this machine allows no such namespace.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

bool writeText(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// As root a mount namespace is enough; otherwise a user namespace that maps this user to root in it.
bool enterOwnMountNamespace()
{
    if (::unshare(CLONE_NEWNS) == 0)
        return true;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    return writeText("/proc/self/setgroups", "deny") &&
           writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Fills the file system with one file, then gives back all but `freeBytes` of what it took.
bool fillLeaving(const std::string& folder, off_t freeBytes)
{
    const std::string path = folder + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    static const char zeros[65536] = {};
    off_t size = 0;
    for (;;)
    {
        const ssize_t written = ::write(fd, zeros, sizeof zeros);
        if (written > 0)
            size += written;
        else if (written < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    const bool filled = errno == ENOSPC && ::ftruncate(fd, size > freeBytes ? size - freeBytes : 0) == 0;
    ::close(fd);
    return filled;
}

int runAndWaitForAll(std::vector<std::string> argv)
{
    std::vector<char*> raw;
    for (auto& argument : argv)
        raw.push_back(argument.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0)
        return -1;
    int result = -1;
    for (;;)
    {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended < 0)
            return result;
        if (ended == pid)
            result = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    const off_t freeBytes = off_t(std::atoll(argv[1])) * 1024;
    const std::string mountPoint = argv[2];
    const std::string copyTo = argv[3];
    if (!enterOwnMountNamespace())
        return 77;
    // Nothing mounted here may reach the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700") != 0)
        return 77;
    if (!fillLeaving(mountPoint, freeBytes))
        return 3;
    // Orphaned crash handlers come back to this process, which waits for them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    const std::string database = mountPoint + "/db";
    std::vector<std::string> command;
    for (int i = 4; i <= argc; ++i)
    {
        if (i < argc && std::strcmp(argv[i], ";;") != 0)
        {
            const std::string argument = argv[i];
            command.push_back(argument == "{db}" ? database : argument);
            continue;
        }
        if (!command.empty())
        {
            std::printf("exit %d\n", runAndWaitForAll(command));
            std::fflush(stdout);
        }
        command.clear();
    }
    std::error_code error;
    std::filesystem::copy(database, copyTo, std::filesystem::copy_options::recursive |
                                                 std::filesystem::copy_options::copy_symlinks,
                          error);
    return error ? 4 : 0;
}
