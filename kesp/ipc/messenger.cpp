#include "kesp/ipc/messenger.h"

#include "kesp/core/log.h"
#include "kesp/core/message_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesp::IPC
{

struct Messenger::Impl
{
    std::string channelName;
    kesp::Time::MS connectTimeout{0};
    uint32_t messageLimit = kMaxMessageLength;
    PeerCredentials peer;
    // The owner whose callbacks the notifications call; only read on the message thread while
    // closing is not set, which the owner's destructor sets before it goes.
    Messenger* owner = nullptr;

    std::mutex sendMutex;
    std::unique_ptr<Channel> channel;

    std::atomic<bool> closing{false};
    std::atomic<bool> finished{false};
    std::thread reader;

    std::mutex waitMutex;
    std::condition_variable wakeUp;
    // A session reads only once the server has posted it to its owner, so that onClient always runs
    // before the session's first notification.
    bool admitted = true;

    void notifyMain(std::shared_ptr<Impl> self, std::function<void(Messenger&)> call)
    {
        kesp::Threads::MessageLoop::post(
            [self = std::move(self), call = std::move(call)]
            {
                if (!self->closing && self->owner)
                    call(*self->owner);
            });
    }

    void work(const std::shared_ptr<Impl>& self)
    {
        if (!channelName.empty() && !connect(self))
        {
            finish();
            return;
        }
        {
            std::unique_lock wait(waitMutex);
            wakeUp.wait(wait, [&] { return admitted || closing; });
        }
        if (!closing)
            readUntilGone(self);
        finish();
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
                    channel = std::move(connected);
                }
                notifyMain(self,
                           [](Messenger& owner)
                           {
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
        for (;;)
        {
            std::string message;
            bool gotMessage = false;
            try
            {
                gotMessage = frames.next(message);
            }
            catch (const Error&)
            {
            }
            if (closing)
                return;
            if (!gotMessage)
                break;
            notifyMain(self,
                       [message = std::move(message)](Messenger& owner) mutable
                       {
                           if (owner.onMessage)
                               owner.onMessage(std::move(message));
                       });
        }
        {
            std::lock_guard hold(sendMutex);
            channel.reset();
        }
        notifyMain(self,
                   [](Messenger& owner)
                   {
                       if (owner.onDisconnected)
                           owner.onDisconnected();
                   });
    }

    void finish()
    {
        std::lock_guard wait(waitMutex);
        finished = true;
        wakeUp.notify_all();
    }

    void start(const std::shared_ptr<Impl>& self)
    {
        reader = std::thread([self] { self->work(self); });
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
        while (reader.joinable())
        {
            if (finished)
            {
                reader.join();
                break;
            }
            {
                std::lock_guard hold(sendMutex);
                if (channel)
                    channel->shutdown();
            }
            std::unique_lock wait(waitMutex);
            wakeUp.wait_for(wait, kesp::Time::MS(5), [&] { return finished.load(); });
        }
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
    if (message.size() > kMaxMessageLength)
        throw Error("message is too large to frame");
    std::lock_guard hold(state->sendMutex);
    if (!state->channel)
        return;
    try
    {
        state->channel->sendFrame(message, kSendTimeout);
    }
    catch (const Error&)
    {
        // The socket is shut down by now; the reader notices and reports the disconnection.
    }
}

bool Messenger::isConnected() const
{
    std::lock_guard hold(state->sendMutex);
    return state->channel && state->channel->socket() != -1;
}

const PeerCredentials& Messenger::peer() const
{
    return state->peer;
}

struct MessageServer::Impl
{
    std::unique_ptr<ChannelServer> server;
    std::vector<std::unique_ptr<Messenger>> sessions;
    std::vector<std::unique_ptr<Messenger>> finishedSessions;
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> messageLimit{kMaxMessageLength};
    std::thread acceptor;
    MessageServer* owner = nullptr;
    bool refusalLogged = false;

    // Only a peer running as this user may talk to the server: the endpoint folder's permissions
    // already say so, and the kernel's record of the peer makes sure of it.
    bool admits(const Channel& channel)
    {
        PeerCredentials peer = channel.peerCredentials();
        if (peer.uid == static_cast<int64_t>(::getuid()))
            return true;
        if (!refusalLogged)
        {
            refusalLogged = true;
            kesp::log("Refused a client of another user on channel '", server->name(), "' (uid ", peer.uid,
                      ", pid ", peer.pid, ")");
        }
        return false;
    }

    void acceptLoop(const std::shared_ptr<Impl>& self)
    {
        while (!stopping)
        {
            std::unique_ptr<Channel> channel;
            try
            {
                channel = server->accept(kesp::Time::MS(200));
            }
            catch (const Error&)
            {
                break;
            }
            if (!channel || !admits(*channel))
                continue;
            auto session = std::make_shared<Messenger::Impl>();
            session->peer = channel->peerCredentials();
            session->messageLimit = messageLimit;
            session->channel = std::move(channel);
            session->admitted = false;
            session->start(session);
            auto holder = std::make_shared<std::unique_ptr<Messenger>>(new Messenger(session));
            kesp::Threads::MessageLoop::post([self, holder] { self->takeSession(self, std::move(*holder)); });
            session->admit();
        }
    }

    void takeSession(const std::shared_ptr<Impl>& self, std::unique_ptr<Messenger> session)
    {
        if (stopping)
            return;
        auto firstFinished = std::stable_partition(sessions.begin(), sessions.end(),
                                                   [](const auto& s) { return !s->state->finished; });
        for (auto it = firstFinished; it != sessions.end(); ++it)
            finishedSessions.push_back(std::move(*it));
        sessions.erase(firstFinished, sessions.end());
        if (!finishedSessions.empty())
            kesp::Threads::MessageLoop::post([self] { self->reapFinishedSessions(); });
        sessions.push_back(std::move(session));
        if (owner && owner->onClient)
            owner->onClient(*sessions.back());
    }

    void reapFinishedSessions()
    {
        while (!finishedSessions.empty())
            finishedSessions.pop_back();
    }
};

MessageServer::MessageServer(std::string_view channelName) : state(std::make_shared<Impl>())
{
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
    state->reapFinishedSessions();
    // Nothing uses the endpoint once the acceptor has ended: free the name now rather than when the
    // last posted closure lets go of the state.
    state->server.reset();
}

void MessageServer::setMessageLimit(uint32_t limit)
{
    state->messageLimit = std::min(limit, kMaxMessageLength);
}

} // namespace kesp::IPC
