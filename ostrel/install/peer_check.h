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
// - every file mapped executable into it is that program, a file of that bundle, or a file owned by root
//   that neither group nor others may write (a system library);
// - its initial environment sets none of LD_PRELOAD, LD_LIBRARY_PATH and LD_AUDIT.
// The program (or bundle) is read only up to the limits below, so a huge or slow file cannot hold the caller.
//
// What it cannot see: a process of the same user that attaches with ptrace and rewrites the peer's memory
// (kernel.yama.ptrace_scope 1 or more confines that to the peer's ancestors; 0 allows any process of the
// user), code the signed program writes into anonymous memory or a memory file of its own or loads after
// the check, and a file of the bundle changed in place after it was hashed.
#pragma once

#include "ostrel/install/signature.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::install
{

struct PeerCheckLimits
{
    // The most bytes of program (or bundle) that are hashed.
    std::uint64_t programBytes = std::uint64_t(512) << 20;
    // The longest a check may take; past it the peer is refused.
    std::chrono::milliseconds time{5000};
};

struct PeerCheck
{
    // The key id that signed the peer's program; empty when the peer is refused.
    std::string team;
    // Why it was refused, ready for a log line (outside text escaped and cut); empty when it passed.
    std::string refusal;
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
// again, and a changed one is judged afresh. Any thread; blocking like checkPeerProcess.
class PeerChecker
{
public:
    explicit PeerChecker(std::vector<PublicKey> trusted, PeerCheckLimits limits = {});

    PeerCheck check(const ProcessIdentity& sender, std::uint64_t connection);

private:
    const std::vector<PublicKey> trusted;
    const PeerCheckLimits limits;
    std::mutex mutex;
    std::map<ProcessIdentity, std::string> passed;
};

} // namespace ostrel::install
