#include "kesp/ipc/channel.h"

#include <sys/socket.h>

namespace kesp::IPC
{

PeerCredentials Channel::peerCredentials() const
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (socket_ == -1 || ::getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return {};
    return {credentials.pid, credentials.uid, credentials.gid};
}

} // namespace kesp::IPC
