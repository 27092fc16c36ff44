#include "kesp/ipc/messenger.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kesp::IPC
{

namespace
{

using Clock = std::chrono::steady_clock;

// Received messages (and their bytes) that may wait for the message thread before a connection stops
// reading; the kernel then pushes back on the peer.
constexpr uint32_t kQueuedMessageLimit = 1024;
constexpr uint64_t kQueuedByteLimit = 64 * 1048576;
// Frames already whole in the read buffer go over with the one that woke the reader, up to this many: a
// burst costs one hand-over and one wake-up of the message thread, not one per frame.
constexpr size_t kBatchLimit = 256;
// Bytes of frames that may wait to go out to one peer, the batch being written among them; a single frame
// of any size is taken when nothing waits behind that batch. Past it a sender on another thread waits
// until the writer has written, and a send on the message thread cuts the peer off.
constexpr size_t kSendQueueLimit = 256 * 1048576;
// A frame up to this size is offered to the socket by send itself when nothing waits before it: a small
// reply needs no hand-off to the writer, and the caller never copies more than this.
constexpr size_t kDirectSendLimit = 65536;
// How long one turn of the loop delivers a connection's messages before it lets other work run.
constexpr auto kDeliverySlice = std::chrono::milliseconds(20);
// How long the acceptor rests after an unexpected failure before it tries again.
constexpr kesp::Time::MS kAcceptRetryPause{100};

// One step of a busy wait that leaves the core's other thread room.
inline void pauseBriefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Returns when the socket has bytes or an end to read, or on an error, which the read that follows reports.
void waitReadable(const Channel& channel)
{
    pollfd readable{channel.socket(), POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0 && errno == EINTR)
    {
    }
}

} // namespace

// A frame as read, with who sent it.
struct Incoming
{
    std::string text;
    PeerCredentials sender;
};

struct Messenger::Impl
{
    std::string channelName;
    // The channel a server session was accepted on, for its log lines; empty for a client.
    std::string servedChannel;
    kesp::Time::MS connectTimeout{0};
    uint32_t messageLimit = kMaxMessageLength;
    PeerCredentials peer;
    // Message thread: who sent the message being delivered.
    PeerCredentials delivering;
    // The owner whose callbacks the notifications call; only read on the message thread while
    // closing is not set, which the owner's destructor sets before it goes.
    Messenger* owner = nullptr;
    // A server session's place among its server's live sessions, given back when its connection ends.
    std::shared_ptr<std::atomic<size_t>> liveSessions;
    std::atomic<bool> left{false};

    std::mutex sendMutex;
    // Guarded by sendMutex, like everything down to writerWake. The channel stays open until both
    // threads are done with it, so the writer never writes to a descriptor number reused elsewhere.
    std::unique_ptr<Channel> channel;
    // The connection is over or broken: sends are dropped.
    bool ended = false;
    // Messages waiting for the writer, their bytes as frames, and how much of the first one (its header
    // counted) went out already.
    std::vector<std::string> outgoing;
    size_t outgoingBytes = 0;
    // Bytes of the batch the writer took and is still writing: they count toward the bound too, else a
    // peer that reads slowly would let a queue's worth wait behind each batch.
    size_t writingBytes = 0;
    size_t outgoingSkip = 0;
    // When the first waiting frame already went out in part, the time it started.
    std::optional<Clock::time_point> firstFrameStarted;
    bool writing = false;
    int threadsRunning = 0;
    std::condition_variable writerWake;
    // Notified when the writer takes the queue or the connection ends, for senders waiting for room.
    std::condition_variable queueTaken;

    std::atomic<bool> closing{false};
    // A peer is cut off once: the writer's stall and the sender's bound may both find it.
    std::atomic<bool> cutLogged{false};
    std::atomic<bool> finished{false};
    std::thread reader;
    std::thread writer;

    std::mutex waitMutex;
    std::condition_variable wakeUp;
    // A session reads only once the server has posted it to its owner, so that onClient always runs
    // before the session's first notification.
    bool admitted = true;

    // Frames read and not yet delivered, and the end of the connection behind them; guarded by inboxMutex.
    mutable std::mutex inboxMutex;
    std::deque<Incoming> inbox;
    bool endQueued = false;
    // A drain is posted and has not started yet; one is enough for everything in the inbox.
    bool drainPosted = false;
    // Message thread only: the owner has heard of the end; a client's owner has heard it is connected
    // (frames may only be delivered ahead of the loop after that).
    bool endDelivered = false;
    bool connectionAnnounced = false;

    std::atomic<uint32_t> queuedMessages{0};
    std::atomic<uint64_t> queuedBytes{0};
    std::atomic<bool> readerPaused{false};

    void notifyMain(std::shared_ptr<Impl> self, std::function<void(Messenger&)> call)
    {
        kesp::Threads::MessageLoop::post(
            [self = std::move(self), call = std::move(call)]
            {
                if (!self->closing && self->owner)
                    call(*self->owner);
            });
    }

    // Reader thread. Puts the frames (and the end, when it has come) behind what waits, with at most one
    // post for the lot.
    void handOver(const std::shared_ptr<Impl>& self, std::vector<Incoming>& batch, bool end)
    {
        std::unique_lock hold(inboxMutex);
        for (Incoming& message : batch)
        {
            queuedBytes += message.text.size();
            inbox.push_back(std::move(message));
        }
        queuedMessages += static_cast<uint32_t>(batch.size());
        batch.clear();
        endQueued = endQueued || end;
        postDrain(self, hold);
    }

    // Posts a drain unless one waits already. Takes the lock back after posting, which wakes the message
    // thread: it must not find the lock still held.
    void postDrain(const std::shared_ptr<Impl>& self, std::unique_lock<std::mutex>& hold)
    {
        if (std::exchange(drainPosted, true))
            return;
        hold.unlock();
        kesp::Threads::MessageLoop::post([self] { self->drain(self); });
        hold.lock();
    }

    // Message thread. Delivers what waited when it started, one frame at a time from the shared inbox, so a
    // callback may run a nested loop or destroy the messenger: before each call a successor is posted for
    // what is left, which then goes on in order there, and nothing is delivered once closing is set.
    void drain(const std::shared_ptr<Impl>& self)
    {
        const auto began = Clock::now();
        std::unique_lock hold(inboxMutex);
        drainPosted = false;
        for (size_t budget = inbox.size(); budget > 0 && !inbox.empty() && !closing; --budget)
        {
            // A burst whose callbacks take long gives the loop back: the successor posted for the rest goes
            // on after the other work that waits, so one connection never holds the message thread.
            if (Clock::now() - began >= kDeliverySlice)
                break;
            Incoming message = std::move(inbox.front());
            inbox.pop_front();
            queuedMessages -= 1;
            queuedBytes -= message.text.size();
            if (!inbox.empty() || endQueued)
                postDrain(self, hold);
            hold.unlock();
            if (readerPaused)
            {
                std::lock_guard wait(waitMutex);
                wakeUp.notify_all();
            }
            delivering = message.sender;
            if (!closing && owner && owner->onMessage)
                owner->onMessage(std::move(message.text));
            hold.lock();
        }
        if (!inbox.empty() || !endQueued || endDelivered || closing)
            return;
        endDelivered = true;
        hold.unlock();
        if (owner && owner->onDisconnected)
            owner->onDisconnected();
    }

    // Message thread: the reader has ended and the owner has heard all it will hear, so the session may go.
    bool isDone() const
    {
        if (!finished)
            return false;
        std::lock_guard hold(inboxMutex);
        return !endQueued || endDelivered;
    }

    // Any thread. Offers a small frame to the socket at once when nothing waits before it; otherwise, or
    // when the socket is full, the frame waits for the writer: moved there when the caller gave it up
    // (owned), else copied.
    void send(std::string_view message, std::string* owned)
    {
        if (message.size() > kMaxMessageLength)
            throw Error("message is too large to frame");
        const bool messageThread = kesp::Threads::isMessageThread();
        std::unique_lock hold(sendMutex);
        auto fits = [&]
        { return outgoing.empty() || writingBytes + outgoingBytes + message.size() + 4 <= kSendQueueLimit; };
        // Another thread waits for room while the peer reads (the writer cuts one that stops, which ends
        // the wait). The message thread never waits on a peer: its own connections' readers hand their
        // frames to it, so its waiting could stop the very reads the peer waits on, and one slow peer
        // would hold up everything else it does.
        if (!messageThread)
            queueTaken.wait(hold, [&] { return !channel || ended || closing || fits(); });
        if (!channel || ended || closing)
            return;
        if (!fits())
        {
            cutOff(writingBytes + outgoingBytes + message.size() + 4);
            return;
        }
        size_t taken = 0;
        if (outgoing.empty() && !writing && message.size() <= kDirectSendLimit)
        {
            try
            {
                taken = channel->trySendFrame(message);
            }
            catch (const Error&)
            {
                // The socket is shut down by now; the reader notices and reports the end.
                ended = true;
                writerWake.notify_all();
                return;
            }
            if (taken == message.size() + 4)
                return;
            if (taken > 0)
                firstFrameStarted = Clock::now();
        }
        if (outgoing.empty())
            outgoingSkip = taken;
        outgoingBytes += message.size() + 4 - taken;
        outgoing.push_back(owned ? std::move(*owned) : std::string(message));
        writerWake.notify_one();
    }

    // The line that says why a peer was cut off. The channel is still open: the sender's lock is held, or
    // the writer is the one that would close it.
    template <typename... Why>
    void logCut(const Why&... why)
    {
        if (closing || cutLogged.exchange(true))
            return;
        const std::string& name = servedChannel.empty() ? channelName : servedChannel;
        kesp::log("Cut off the peer of channel '", name, "' (pid ", channel->peerCredentials().pid, "): ", why...);
    }

    // Sender's lock held. Ends a connection whose peer lets more pile up than the queue's bound, with
    // one log line; the reader then reports the end.
    void cutOff(size_t waiting)
    {
        logCut(waiting, " bytes of messages waited for it to read");
        ended = true;
        channel->shutdown();
        writerWake.notify_all();
        queueTaken.notify_all();
    }

    bool hasRoom() const { return queuedMessages < kQueuedMessageLimit && queuedBytes < kQueuedByteLimit; }

    // Holds the reader while the message thread has enough of this connection's messages to work on.
    void waitForRoom()
    {
        if (hasRoom())
            return;
        std::unique_lock wait(waitMutex);
        readerPaused = true;
        wakeUp.wait(wait, [&] { return closing || hasRoom(); });
        readerPaused = false;
    }

    void work(const std::shared_ptr<Impl>& self)
    {
        try
        {
            if (channelName.empty() || connect(self))
            {
                {
                    std::unique_lock wait(waitMutex);
                    wakeUp.wait(wait, [&] { return admitted || closing; });
                }
                if (!closing)
                    readUntilGone(self);
            }
        }
        catch (const std::exception& error)
        {
            kesp::log("A channel's reader stopped: ", error.what());
        }
        catch (...)
        {
            kesp::log("A channel's reader stopped");
        }
        std::unique_lock hold(sendMutex);
        ended = true;
        if (channel)
            channel->shutdown();
        writerWake.notify_all();
        queueTaken.notify_all();
        threadDone(hold);
    }

    // False when the messenger was closed or gave up (after its one disconnected notification).
    bool connect(const std::shared_ptr<Impl>& self)
    {
        if (closing)
            return false;
        kesp::Time::Deadline deadline(connectTimeout);
        for (;;)
        {
            try
            {
                auto connected = Channel::connect(channelName, kesp::Time::MS(0));
                {
                    std::lock_guard hold(sendMutex);
                    // The destructor shuts down whatever channel it finds under this mutex; one stored
                    // after it looked would be read without end.
                    if (closing)
                        return false;
                    channel = std::move(connected);
                }
                notifyMain(self,
                           [](Messenger& owner)
                           {
                               owner.state->connectionAnnounced = true;
                               if (owner.onConnected)
                                   owner.onConnected();
                           });
                return true;
            }
            catch (const Error&)
            {
            }
            if (deadline.hasPassed())
            {
                if (!closing)
                    notifyMain(self,
                               [](Messenger& owner)
                               {
                                   if (owner.onDisconnected)
                                       owner.onDisconnected();
                               });
                return false;
            }
            std::unique_lock wait(waitMutex);
            wakeUp.wait_for(wait, std::min(deadline.remaining(), kesp::Time::MS(25)),
                            [&] { return closing.load(); });
            if (closing)
                return false;
        }
    }

    void readUntilGone(const std::shared_ptr<Impl>& self)
    {
        FrameReader frames(*channel, messageLimit);
        std::vector<Incoming> batch;
        for (bool open = true; open;)
        {
            waitForRoom();
            if (closing)
                return;
            // Waiting in poll rather than in the receive: a receive wakes each time the peer takes bytes this
            // end sent, poll only when there is something to read.
            if (!frames.hasWholeFrame())
                waitReadable(*channel);
            // Blocks for the first frame only; the ones already whole in the buffer join it.
            do
            {
                std::string message;
                bool gotMessage = false;
                try
                {
                    gotMessage = frames.next(message);
                }
                catch (const MessageTooLarge&)
                {
                    // Refused from its header alone, so the log says why the client was cut off. The text
                    // holds nothing the client chose but its pid, so a client that keeps trying repeats one
                    // line.
                    if (!closing && !servedChannel.empty())
                        kesp::log("Refused a message over ", messageLimit,
                                  " bytes from a client on channel '", servedChannel, "' (pid ", peer.pid,
                                  ") and closed its connection");
                }
                catch (const Error&)
                {
                }
                if (closing)
                    return;
                if (!gotMessage)
                {
                    open = false;
                    break;
                }
                batch.push_back({std::move(message), frames.sender()});
            } while (batch.size() < kBatchLimit && frames.hasWholeFrame());
            if (!batch.empty())
                handOver(self, batch, false);
        }
        {
            std::lock_guard hold(sendMutex);
            ended = true;
            queueTaken.notify_all();
        }
        leave();
        handOver(self, batch, true);
    }

    // Gives the session's place among the server's sessions back, once: before the owner hears of the
    // end, so a client that comes after that is served.
    void leave()
    {
        if (liveSessions && !left.exchange(true))
            *liveSessions -= 1;
    }

    // Writes what send queued, so that neither the message thread nor any other sender waits on a slow
    // peer: a frame not taken within kSendTimeout from its start ends the connection.
    void writeUntilGone()
    {
        std::unique_lock hold(sendMutex);
        try
        {
            for (;;)
            {
                writerWake.wait(hold, [&] { return closing || ended || !outgoing.empty(); });
                if (closing || ended)
                    break;
                std::vector<std::string> batch;
                batch.swap(outgoing);
                const size_t skip = std::exchange(outgoingSkip, 0);
                writingBytes = std::exchange(outgoingBytes, 0);
                queueTaken.notify_all();
                Clock::time_point started = firstFrameStarted.value_or(Clock::now());
                firstFrameStarted.reset();
                Channel& out = *channel;
                writing = true;
                hold.unlock();
                bool sent = true;
                try
                {
                    out.sendFrames(batch, skip, started, kSendTimeout);
                }
                catch (const PeerStalled&)
                {
                    sent = false;
                    logCut("it took less than ", leastTakenWithin(kSendTimeout) / 1024, " KiB in ",
                           kSendTimeout.count(), " ms");
                }
                catch (const Error&)
                {
                    // The socket is shut down by now; the reader notices and reports the end.
                    sent = false;
                }
                // The messages go before the lock is taken again: freeing them may take a while.
                batch.clear();
                hold.lock();
                writing = false;
                writingBytes = 0;
                queueTaken.notify_all();
                if (!sent)
                {
                    ended = true;
                    break;
                }
                if (outgoing.empty())
                    outgoing.swap(batch);
            }
        }
        catch (const std::exception& error)
        {
            kesp::log("A channel's writer stopped: ", error.what());
            if (!hold.owns_lock())
                hold.lock();
            ended = true;
            if (channel)
                channel->shutdown();
        }
        outgoing = {};
        outgoingBytes = 0;
        writingBytes = 0;
        queueTaken.notify_all();
        threadDone(hold);
    }

    // The last of the two threads closes the channel and gives the session's place back.
    void threadDone(std::unique_lock<std::mutex>& hold)
    {
        if (--threadsRunning > 0)
            return;
        channel.reset();
        leave();
        hold.unlock();
        std::lock_guard wait(waitMutex);
        finished = true;
        wakeUp.notify_all();
    }

    // Throws std::system_error when a thread cannot be started; then no thread of it runs.
    void start(const std::shared_ptr<Impl>& self)
    {
        threadsRunning = 2;
        writer = std::thread([self] { self->writeUntilGone(); });
        try
        {
            reader = std::thread([self] { self->work(self); });
        }
        catch (...)
        {
            {
                std::lock_guard hold(sendMutex);
                threadsRunning -= 1;
                ended = true;
                writerWake.notify_all();
            }
            writer.join();
            throw;
        }
    }

    void admit()
    {
        std::lock_guard wait(waitMutex);
        admitted = true;
        wakeUp.notify_all();
    }

    void stop()
    {
        {
            std::lock_guard wait(waitMutex);
            closing = true;
            wakeUp.notify_all();
        }
        // Shutting the socket down makes a blocked read or a writer's wait return; it is repeated in case
        // a thread was between its look at closing and its next call.
        while (!finished && (reader.joinable() || writer.joinable()))
        {
            {
                std::lock_guard hold(sendMutex);
                writerWake.notify_all();
                queueTaken.notify_all();
                if (channel)
                    channel->shutdown();
            }
            std::unique_lock wait(waitMutex);
            wakeUp.wait_for(wait, kesp::Time::MS(5), [&] { return finished.load(); });
        }
        if (reader.joinable())
            reader.join();
        if (writer.joinable())
            writer.join();
    }
};

Messenger::Messenger(std::string_view channelName, kesp::Time::MS connectTimeout)
    : state(std::make_shared<Impl>())
{
    state->channelName = channelName;
    state->connectTimeout = connectTimeout;
    state->owner = this;
    // An empty name would make this a session; a client with no name can only give up.
    if (state->channelName.empty())
    {
        state->ended = true;
        state->finished = true;
        kesp::Threads::MessageLoop::post(
            [self = state]
            {
                if (!self->closing && self->owner && self->owner->onDisconnected)
                    self->owner->onDisconnected();
            });
        return;
    }
    state->start(state);
}

Messenger::Messenger(std::shared_ptr<Impl> session) : state(std::move(session))
{
    state->owner = this;
}

Messenger::~Messenger()
{
    state->stop();
}

void Messenger::send(std::string_view message)
{
    state->send(message, nullptr);
}

void Messenger::sendOwned(std::string& message)
{
    state->send(message, &message);
}

bool Messenger::deliverArriving(std::chrono::microseconds spin)
{
    // A copy: the callbacks may destroy this messenger.
    std::shared_ptr<Impl> self = state;
    if (!self->channelName.empty() && !self->connectionAnnounced)
        return false;
    const Clock::time_point until = Clock::now() + spin;
    while (self->queuedMessages.load() == 0)
    {
        if (self->closing || Clock::now() >= until)
            return false;
        for (int i = 0; i < 32; ++i)
            pauseBriefly();
    }
    self->drain(self);
    return true;
}

Messenger::Sender Messenger::sender() const
{
    Sender sender;
    sender.state = state;
    return sender;
}

void Messenger::Sender::send(std::string_view message) const
{
    if (auto alive = state.lock())
        alive->send(message, nullptr);
    else if (message.size() > kMaxMessageLength)
        throw Error("message is too large to frame");
}

void Messenger::Sender::sendOwned(std::string& message) const
{
    if (auto alive = state.lock())
        alive->send(message, &message);
    else if (message.size() > kMaxMessageLength)
        throw Error("message is too large to frame");
}

bool Messenger::isConnected() const
{
    std::lock_guard hold(state->sendMutex);
    return state->channel && !state->ended && state->channel->socket() != -1;
}

const PeerCredentials& Messenger::peer() const
{
    return state->peer;
}

const PeerCredentials& Messenger::messageSender() const
{
    return state->delivering;
}

struct MessageServer::Impl
{
    std::unique_ptr<ChannelServer> server;
    std::vector<std::unique_ptr<Messenger>> sessions;
    std::atomic<bool> stopping{false};
    uint32_t messageLimit = kMaxMessageLength;
    std::atomic<size_t> sessionLimit{kDefaultSessionLimit};
    std::shared_ptr<std::atomic<size_t>> liveSessions = std::make_shared<std::atomic<size_t>>(0);
    std::thread acceptor;
    MessageServer* owner = nullptr;
    bool strangerLogged = false;
    // Set by the first client refused since one was last served, so a burst of refusals logs one line.
    bool refusing = false;

    // Only a peer running as this user may talk to the server: the endpoint folder's permissions
    // already say so, and the kernel's record of the peer makes sure of it.
    bool admits(const Channel& channel)
    {
        PeerCredentials peer = channel.peerCredentials();
        if (peer.uid == static_cast<int64_t>(::getuid()))
            return true;
        if (!strangerLogged)
        {
            strangerLogged = true;
            kesp::log("Refused a client of another user on channel '", server->name(), "' (uid ", peer.uid,
                      ", pid ", peer.pid, ")");
        }
        return false;
    }

    void refuse(std::string_view reason)
    {
        if (std::exchange(refusing, true))
            return;
        kesp::log("Refused a client on channel '", server->name(), "': ", reason);
    }

    void acceptLoop(const std::shared_ptr<Impl>& self)
    {
        bool failing = false;
        while (!stopping)
        {
            try
            {
                acceptOne(self);
                failing = false;
            }
            catch (const std::exception& error)
            {
                // The name stays held, so the server must keep accepting: rest, then try again.
                if (!std::exchange(failing, true))
                    kesp::log("Channel '", server->name(), "' cannot accept clients for now: ", error.what());
                std::this_thread::sleep_for(kAcceptRetryPause);
            }
            catch (...)
            {
                std::this_thread::sleep_for(kAcceptRetryPause);
            }
        }
    }

    void acceptOne(const std::shared_ptr<Impl>& self)
    {
        std::unique_ptr<Channel> channel = server->accept(kesp::Time::MS(200));
        if (!channel || !admits(*channel))
            return;
        if (*liveSessions >= sessionLimit)
            return refuse("it already serves " + std::to_string(sessionLimit.load()) + " clients");
        auto session = std::make_shared<Messenger::Impl>();
        session->peer = channel->peerCredentials();
        session->servedChannel = server->name();
        session->messageLimit = messageLimit;
        session->channel = std::move(channel);
        session->admitted = false;
        try
        {
            session->start(session);
        }
        catch (const std::exception& error)
        {
            // At the process's thread limit: this client goes, the others keep being served.
            return refuse(std::string("cannot start its threads: ") + error.what());
        }
        {
            std::lock_guard hold(session->sendMutex);
            *liveSessions += 1;
            session->liveSessions = liveSessions;
        }
        refusing = false;
        auto holder = std::make_shared<std::unique_ptr<Messenger>>(new Messenger(session));
        kesp::Threads::MessageLoop::post([self, holder] { self->takeSession(std::move(*holder)); });
        session->admit();
    }

    void takeSession(std::unique_ptr<Messenger> session)
    {
        if (stopping)
            return;
        auto firstFinished = std::stable_partition(sessions.begin(), sessions.end(),
                                                   [](const auto& s) { return !s->state->isDone(); });
        if (firstFinished != sessions.end())
        {
            // Only sessions whose owner has heard their end are taken, and they are destroyed by a closure
            // posted now rather than in the middle of this one's work.
            auto finished = std::make_shared<std::vector<std::unique_ptr<Messenger>>>(
                std::make_move_iterator(firstFinished), std::make_move_iterator(sessions.end()));
            sessions.erase(firstFinished, sessions.end());
            kesp::Threads::MessageLoop::post(
                [finished]
                {
                    while (!finished->empty())
                        finished->pop_back();
                });
        }
        sessions.push_back(std::move(session));
        if (owner && owner->onClient)
            owner->onClient(*sessions.back());
    }
};

MessageServer::MessageServer(std::string_view channelName, uint32_t messageLimit)
    : state(std::make_shared<Impl>())
{
    // Before the acceptor starts, so that no client is ever read with another limit.
    state->messageLimit = std::min(messageLimit, kMaxMessageLength);
    state->server = ChannelServer::listen(channelName);
    state->owner = this;
    state->acceptor = std::thread([self = state] { self->acceptLoop(self); });
}

MessageServer::~MessageServer()
{
    state->stopping = true;
    state->owner = nullptr;
    state->server->wake();
    if (state->acceptor.joinable())
        state->acceptor.join();
    while (!state->sessions.empty())
        state->sessions.pop_back();
    // Nothing uses the endpoint once the acceptor has ended: free the name now rather than when the
    // last posted closure lets go of the state.
    state->server.reset();
}

void MessageServer::setSessionLimit(size_t limit)
{
    state->sessionLimit = std::max<size_t>(limit, 1);
}

} // namespace kesp::IPC
