// The one check of a local process that asks for something only our own programs may have: the install
// helper daemon runs it on every client before it reads a request, and the hub's control channel on every
// program that asks for a sign-in token or for the hub to quit for an update. A fix to who counts as ours
// belongs here, nowhere else.
//
//     const auto peer = checkPeerProcess(credentials.pid, trustedKeys());
//     if (peer.team.empty() || peer.team != ownTeam)
//         refuse, logging peer.refusal ("maps /tmp/x.so, neither signed nor a system library", ...)
//
// A peer passes when all of these hold while its process is pinned (a pidfd, so a process that ends
// meanwhile never lends its id to another):
// - the program it runs is signed by a trusted key: the running image (read through /proc, so a file
//   replaced since does not count) against the ".minisig" beside the path it was started from, or, for a
//   program in "<Name>.app/Contents/Linux/", the bundle's signed listing while the running image is the
//   bundle's file;
// - every file mapped executable into it is that program, a file of that bundle that is the very file (device
//   and inode) whose bytes the signature check read, or a file owned by root that neither group nor others
//   may write (a system library);
// - its initial environment sets none of LD_PRELOAD, LD_LIBRARY_PATH and LD_AUDIT.
// The program (or bundle) is read only up to the limits below, so a huge, slow or crowded one cannot hold the
// caller.
//
// What it cannot see: a process of the same user that attaches with ptrace and rewrites the peer's memory
// (kernel.yama.ptrace_scope 1 or more confines that to the peer's ancestors; 0 allows any process of the
// user), code the signed program writes into anonymous memory or a memory file of its own or loads after
// the check, and a file of the bundle changed in place after it was hashed.
#pragma once

#include "ostrel/install/signature.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::install
{

struct PeerCheckLimits
{
    // The most bytes of program (or bundle) that are hashed.
    std::uint64_t programBytes = std::uint64_t(512) << 20;
    // The longest a check may take, plus a second for every bytesPerSecond of program it reads; past it the
    // peer is refused. Every entry of a bundle's folders counts against it, so a bundle of many empty files
    // runs out of time as a slow file does.
    std::chrono::milliseconds time{5000};
    std::uint64_t bytesPerSecond = std::uint64_t(32) << 20;
};

// What the check of a program's signature found: the team, and the files whose bytes it read by (device,
// inode), to which the program's mappings are held.
struct VerifiedProgram
{
    std::string team;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> files;
};

struct PeerCheck
{
    // The key id that signed the peer's program; empty when the peer is refused.
    std::string team;
    // Why it was refused, ready for a log line (outside text escaped and cut); empty when it passed.
    std::string refusal;
    // A refusal for want of time or room, which a later check of the same process may not repeat.
    bool transient = false;
};

// Any thread; blocks for the reads of /proc and the hashing, within `limits`. Never throws.
PeerCheck checkPeerProcess(int processId, const std::vector<PublicKey>& trusted, const PeerCheckLimits& limits = {});

// A running program as a verdict is tied to it: the process (its pid and start time never name another
// one) and the file it runs, which an exec changes.
struct ProcessIdentity
{
    int pid = -1;
    std::uint64_t startTime = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const ProcessIdentity&) const = default;
};

// Any thread; nullopt when the process has ended or cannot be read.
std::optional<ProcessIdentity> processIdentity(int processId);

// Why a process other than `sender` holds the other end of a connection, named by the inode of its end
// here (kesp::IPC::PeerCredentials::connection), ready for a log line; empty when none does. It sees the
// processes whose descriptors this process may read: all of them for root, those of its own user otherwise.
// Any thread; never throws.
std::string otherHolderOf(std::uint64_t connection, int sender);

// The check of the process that sent a message on a connection: its identity must be the one read when
// the message arrived, no other process may hold the connection's other end, and its program must pass
// checkPeerProcess. A program's verdict is kept per identity, so a program that asks again is not hashed
// again, and a changed one is judged afresh; a connection's verdict is kept per sender, so the requests one
// process sends on one connection are judged once.
class PeerChecker
{
public:
    using Done = std::function<void(const PeerCheck&)>;

    explicit PeerChecker(std::vector<PublicKey> trusted, PeerCheckLimits limits = {});
    // Waits for the check that runs; the ones still waiting are answered "the check was stopped".
    ~PeerChecker();
    PeerChecker(const PeerChecker&) = delete;
    PeerChecker& operator=(const PeerChecker&) = delete;

    // Any thread; blocking like checkPeerProcess. `connection` 0 skips the holders.
    PeerCheck check(const ProcessIdentity& sender, std::uint64_t connection);

    // Any thread; never blocks. The check runs on one of a few threads of the checker's own, taking the
    // senders in turn so that many requests of one process cannot hold back another's; requests for a sender
    // and connection already waiting or known share that verdict. `done` runs on a checker thread, or here
    // when the verdict is known or too many checks wait ("too many checks are waiting"); it must not throw.
    void checkLater(const ProcessIdentity& sender, std::uint64_t connection, Done done);

    static constexpr int threadCount = 2;
    // Distinct senders waiting, and requests waiting on one of them.
    static constexpr size_t waitingLimit = 256;
    static constexpr size_t waitersLimit = 1024;

private:
    using Key = std::pair<ProcessIdentity, std::uint64_t>;

    PeerCheck judge(const ProcessIdentity& sender, std::uint64_t connection);
    void work();

    const std::vector<PublicKey> trusted;
    const PeerCheckLimits limits;
    std::mutex mutex;
    std::condition_variable wake;
    // Keyed by identity: what the signature check verified.
    std::map<ProcessIdentity, VerifiedProgram> programs;
    std::map<Key, PeerCheck> connections;
    // Waiting checks with their callers, and the order in which senders (by pid) take their turn.
    std::map<Key, std::vector<Done>> waiting;
    std::map<int, std::deque<Key>> queuedBySender;
    std::deque<int> turns;
    std::vector<std::thread> threads;
    bool stopping = false;
};

} // namespace ostrel::install
