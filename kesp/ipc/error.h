// The one exception of local channels, named locks, messengers and RPC.
// Thrown by everything in kesp/ipc except the TCP connect, which has its own.
#pragma once

#include <stdexcept>
#include <string>

namespace kesp::IPC
{

class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Nothing listens on the channel: no socket, or one its server left behind. A server too busy to take the
// connection throws the plain Error instead.
class NoServer : public Error
{
public:
    using Error::Error;
};

// A frame announced a message longer than the reader's limit; nothing of its body was read.
class MessageTooLarge : public Error
{
public:
    using Error::Error;
};

// A peer took too little of what was sent to it for too long; the channel is shut down.
class PeerStalled : public Error
{
public:
    using Error::Error;
};

} // namespace kesp::IPC
