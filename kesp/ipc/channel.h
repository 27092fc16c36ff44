// Named per-user local channels: a Unix-domain stream socket in the user's channel folder, one live
// server per name (kept by a named lock in the same folder), and the length-prefixed frames that travel
// on it.
// The messenger and the RPC layer sit on top; nothing else should need this directly.
#pragma once

#include "kesp/core/time.h"
#include "kesp/ipc/error.h"
#include "kesp/ipc/named_lock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct iovec;
struct msghdr;

namespace kesp::IPC
{

// The largest message a frame may carry, in both directions (1 GiB).
inline constexpr uint32_t kMaxMessageLength = 1073741824u;

// A peer being written to must take at least this many bytes per second of a stall time-out within each
// such time-out: one that drips is stalled as much as one that takes nothing, while a long time-out lets
// a peer rest a while (its own message thread busy) and catch up in one go.
inline constexpr size_t kLeastBytesPerSecond = 32768;

// How much a peer must take within a stall time-out.
constexpr size_t leastTakenWithin(kesp::Time::MS stallTimeout)
{
    return kLeastBytesPerSecond * static_cast<size_t>(stallTimeout.count()) / 1000;
}

// Who is at the other end of a connected channel, as the kernel saw it at connect time, or who sent a
// message, as the kernel stamped its bytes.
struct PeerCredentials
{
    int64_t pid = -1;
    int64_t uid = -1;
    int64_t gid = -1;
    // The inode of this end's socket (0 when unknown): it names the connection, so that a check can find
    // every process that holds its other end.
    uint64_t connection = 0;

    bool operator==(const PeerCredentials&) const = default;
};

// Every byte that is not an ASCII letter, digit, '-' or '.' becomes '_'; the length is kept.
std::string fileSafeName(std::string_view name);

// The folder of the user's channel endpoints and claims: "$XDG_RUNTIME_DIR/kesp" when XDG_RUNTIME_DIR
// names a folder (which must be the user's own with no access for others), else
// "/tmp/kesp.channels-<uid>". create makes the folder; either way it must be a private folder of this
// user (checkPrivateFolder). Without create a missing folder is no error. Throws Error.
std::string channelFolder(bool create);

// The socket path of a channel's file-safe name in channelFolder(create).
std::string channelSocketPath(std::string_view fileSafeName, bool create);
// The socket path of a channel's file-safe name in the folder; throws when it is longer than the
// platform allows.
std::string socketPathIn(const std::string& folder, std::string_view fileSafeName);

// Whether the folder exists (false, with errno set, when it cannot be read); throws
// "'<folder>' is not a directory owned by this user" for a link, a non-folder or another user's folder.
// makePrivate narrows a wider mode of the user's own folder to 0700; without it such a folder throws
// "'<folder>' is open to other users".
bool checkPrivateFolder(const std::string& folder, bool makePrivate);

// One connected end of a channel. Used by one reading thread and by writers that serialise themselves.
class Channel
{
public:
    explicit Channel(int socket);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Connects to the live server of the name, retrying every 25 ms at most until the time-out. Throws
    // NoServer when, at the deadline, nothing listens on the name.
    static std::unique_ptr<Channel> connect(std::string_view name, kesp::Time::MS timeout);

    // Writes all bytes; a failure after some were written shuts the socket down.
    void send(const void* bytes, int32_t length);
    // One read: the count received, 0 when the peer closed.
    int32_t receive(void* buffer, int32_t capacity);

    // Writes one whole frame. With a time-out above 0 a peer that has not taken all of it that long after
    // it started counts as broken. Any failure shuts the socket down, so no frame ever follows a partial one.
    void sendFrame(std::string_view message, kesp::Time::MS timeout);
    // Offers one frame without waiting: how many of its bytes (header included) the socket took, maybe 0.
    // A failure shuts the socket down and throws.
    size_t trySendFrame(std::string_view message);
    // Writes the messages as frames, the first from its byte `skip` on (its header counted: that much went
    // out before). A peer that takes less than leastTakenWithin(stallTimeout) of them within a stall
    // time-out counts as broken (a drip is a stall), counted from lastTaken at first. Fails like sendFrame.
    void sendFrames(std::span<const std::string> messages, size_t skip,
                    std::chrono::steady_clock::time_point lastTaken, kesp::Time::MS stallTimeout);

    // Makes a blocked receive return and every later send fail; the descriptor stays open.
    void shutdown();

    int socket() const { return socket_; }
    PeerCredentials peerCredentials() const;
    // Who sent the bytes of the last receive, as the kernel stamped them: a served channel asks for that
    // stamp on every connection, and the kernel never hands bytes of two senders over in one receive. Unset
    // (pid -1) on a client's end, or when the bytes came without a stamp.
    const PeerCredentials& lastSender() const { return lastSender_; }

private:
    // Whether the time-out bounds the whole write or each stall of the peer.
    enum class Deadline
    {
        whole,
        renewedByProgress,
    };
    // Keeps the sender's stamp of a receive, or unsets it.
    void noteSender(const ::msghdr& received);
    void sendParts(::iovec* parts, size_t count, std::chrono::steady_clock::time_point start,
                   kesp::Time::MS timeout, Deadline kind);

    int socket_ = -1;
    PeerCredentials lastSender_;
    uint64_t inode_ = 0;
};

// Reads exactly n bytes into text; false (text shrunk to what arrived) when the peer closed first.
bool readExactly(Channel& channel, uint32_t n, std::string& text);

// Reads one frame into message. False when the peer ended cleanly between frames; throws
// "peer closed the channel mid-message" or MessageTooLarge "peer sent an implausible message length" (above
// limit). Reads no byte beyond the frame.
bool readFrame(Channel& channel, std::string& message, uint32_t limit = kMaxMessageLength);

// Reads frame after frame from one channel, like readFrame, but through a buffer so that a small frame
// (or several) costs one receive instead of two per frame. For the channel's only reader.
class FrameReader
{
public:
    FrameReader(Channel& channel, uint32_t limit = kMaxMessageLength, size_t bufferSize = 65536);
    bool next(std::string& message);
    // Whether next can return a frame (or refuse one over the limit) without receiving: its header and
    // body are already in the buffer.
    bool hasWholeFrame() const;
    // Who sent the whole of the frame next returned last (Channel::lastSender); unset when its bytes came
    // from more than one process or without a stamp.
    const PeerCredentials& sender() const { return frameSender; }

private:
    // Fills from the buffer first, then straight from the channel; false when the peer closed first.
    bool take(char* into, size_t count);
    // Counts bytes from the sender toward the frame being read.
    void fromSender(const PeerCredentials& sender);

    Channel& channel;
    uint32_t limit;
    std::string buffer;
    size_t begin = 0;
    size_t end = 0;
    PeerCredentials bufferedFrom;
    PeerCredentials frameSender;
    bool frameStarted = false;
};

// One listening endpoint; holds the name's lock for as long as it lives.
class ChannelServer
{
public:
    ~ChannelServer();
    ChannelServer(const ChannelServer&) = delete;
    ChannelServer& operator=(const ChannelServer&) = delete;

    // Throws "channel '<name>' already has a live server" when another server holds the name.
    static std::unique_ptr<ChannelServer> listen(std::string_view name);

    // Waits for one client; null when the time-out (0 or less: none) passed or the server was woken.
    std::unique_ptr<Channel> accept(kesp::Time::MS timeout);

    // Makes a waiting accept, and every later one, return null at once. Any thread.
    void wake();

    const std::string& name() const { return name_; }

private:
    ChannelServer() = default;

    std::string name_;
    std::optional<NamedLock> lock_;
    std::optional<NamedLock::Guard> lockHolding_;
    int64_t listeningSocket_ = -1;
    int64_t wakerRead_ = -1;
    int64_t wakerWrite_ = -1;
};

} // namespace kesp::IPC
