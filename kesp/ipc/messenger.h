// One framed, duplex connection over a local channel with its own reader thread, and the server that
// accepts such connections. Callbacks always run on the message thread; send works from any thread.
// The RPC server and client sit on these; nothing else uses them directly.
#pragma once

#include "kesp/core/time.h"
#include "kesp/ipc/channel.h"

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kesp::IPC
{

// How long a peer may go without taking leastTakenWithin(kSendTimeout) (320 KiB) of what waits for it
// before its connection counts as broken. A writer thread per connection does the waiting. Long enough
// for a peer whose reader rests while its message thread works through what it read (up to 64 MiB, or one
// long callback) on a loaded machine; what waits for a peer is bounded apart from it.
inline constexpr kesp::Time::MS kSendTimeout{10000};

// How many clients a message server serves at once unless told otherwise.
inline constexpr size_t kDefaultSessionLimit = 64;

class Messenger
{
public:
    struct Impl;

    // Called on the message thread. Assign them right after construction (client) or inside the
    // server's onClient (session); each posted call reads the callback current when it runs. The reader
    // hands over every frame already received at once, and they are delivered in order, in one turn of the
    // loop unless their callbacks take more than about 20 ms together, when the rest follows in later turns
    // with other work between; onMessage may destroy the messenger, and then nothing more is delivered.
    std::function<void()> onConnected;
    std::function<void(std::string)> onMessage;
    std::function<void()> onDisconnected;

    // A client: connects to the channel, retrying at most 25 ms apart until the time-out, then reads.
    // Message thread. Gives up with a single onDisconnected.
    Messenger(std::string_view channelName, kesp::Time::MS connectTimeout);
    // Message thread. Stops and joins the reader; no callback runs after this, even if already posted.
    ~Messenger();
    Messenger(const Messenger&) = delete;
    Messenger& operator=(const Messenger&) = delete;

    // Any thread. Queues one whole frame for the connection's writer (a small one goes straight to the
    // socket when it has room), or drops the message when not connected or the connection broke (the
    // reader then reports the end). On the message thread it never waits: when 256 MiB wait for the peer
    // already and the frame does not fit beside them, the connection is cut off with one log line
    // ("Cut off the peer of channel '<name>' (pid <pid>): <n> bytes of messages waited for it to read").
    // Another thread waits until the writer takes them. A peer that reads is never cut off by the writer,
    // one that takes less than 320 KiB within kSendTimeout is, with one log line too ("Cut off the peer of
    // channel '<name>' (pid <pid>): it took less than 320 KiB in 10000 ms"). Throws only "message is too
    // large to frame".
    void send(std::string_view message);
    // The same for a message the caller gives up: it waits for the writer without being copied.
    template <typename Text>
    requires std::same_as<Text, std::string>
    void send(Text&& message) { sendOwned(message); }

    // Any thread.
    bool isConnected() const;

    // Message thread, for a caller that waits for a reply: watches for the reader's hand-over for at most
    // `spin` without sleeping, then delivers what arrived at once instead of in a later turn of the loop.
    // True when something was delivered; the callbacks may have destroyed the messenger by then.
    bool deliverArriving(std::chrono::microseconds spin);

    // Sends on this connection from any thread, also after the messenger is gone (then it drops the
    // message): a command that completes on a worker replies from there without the message thread.
    class Sender
    {
    public:
        Sender() = default;
        // Any thread. Like Messenger::send while the messenger lives; afterwards it drops the message.
        void send(std::string_view message) const;
        template <typename Text>
        requires std::same_as<Text, std::string>
        void send(Text&& message) const { sendOwned(message); }

    private:
        friend class Messenger;
        void sendOwned(std::string& message) const;
        std::weak_ptr<Impl> state;
    };
    Sender sender() const;

    // The peer of a server session, as the kernel saw it when it connected; unset (-1) for a client.
    const PeerCredentials& peer() const;
    // Message thread, inside onMessage of a server session: the process that sent the message being
    // delivered, as the kernel stamped it, which may differ from peer() once the connecting process has
    // forked or passed its socket on; unset (pid -1) when its bytes came from more than one process.
    const PeerCredentials& messageSender() const;

private:
    friend class MessageServer;
    explicit Messenger(std::shared_ptr<Impl> session);
    void sendOwned(std::string& message);

    std::shared_ptr<Impl> state;
};

// Listens on a channel name and hands each accepted client to onClient as a session messenger.
// Clients running as another user are refused, and so is a client beyond the session limit or one
// whose threads cannot be started (one log line per burst); the server keeps serving the others.
// Each session reads on while fewer than 1,024 of its messages wait for the message thread.
class MessageServer
{
public:
    // Called on the message thread with each new session, before any of its messages.
    std::function<void(Messenger&)> onClient;

    // Message thread. Throws Error, among others "channel '<name>' already has a live server".
    // messageLimit is the largest message a session accepts (at most the wire's 1 GiB): a client
    // announcing more is disconnected before any of that message is read, with the log line "Refused a
    // message over <limit> bytes from a client on channel '<name>' (pid <pid>) and closed its connection".
    explicit MessageServer(std::string_view channelName, uint32_t messageLimit = kMaxMessageLength);
    // Message thread. Stops accepting, destroys every session (their clients see the end) and frees
    // the name at once.
    ~MessageServer();
    MessageServer(const MessageServer&) = delete;
    MessageServer& operator=(const MessageServer&) = delete;

    // How many sessions may be open at once (at least 1); a client beyond it is closed at once.
    void setSessionLimit(size_t limit);

    struct Impl;

private:
    std::shared_ptr<Impl> state;
};

} // namespace kesp::IPC
