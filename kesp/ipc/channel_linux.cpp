/*
 * Asks the kernel who is at the other end of a channel: once for the connection as a whole, and
 * once per receive from the stamp that came with the bytes. Both answers carry the inode of this
 * end's own socket, so the two can be compared as belonging to one connection.
 */
#include "kesp/ipc/channel.h"

#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

namespace kesp::IPC
{

PeerCredentials Channel::peerCredentials() const
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (socket_ == -1 || ::getsockopt(socket_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return {};
    struct stat status{};
    const uint64_t inode = ::fstat(socket_, &status) == 0 ? uint64_t(status.st_ino) : 0;
    return {credentials.pid, credentials.uid, credentials.gid, inode};
}

void Channel::noteSender(const msghdr& received)
{
    // Unset first, so that a receive without a stamp does not keep the sender of the one before.
    lastSender_ = {};
    for (auto* part = CMSG_FIRSTHDR(&received); part != nullptr;
         part = CMSG_NXTHDR(const_cast<msghdr*>(&received), part))
    {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS)
        {
            // Nobody passes descriptors on a channel; close any that came, so they cannot pile up here.
            const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            // cmsg_len includes the header: on a 64-bit platform two descriptors give 24 - 16 = 8
            // bytes, so count is 2.
            for (size_t i = 0; i < count; ++i)
            {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
                ::close(descriptor);
            }
        }
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_CREDENTIALS ||
            part->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
        // A sender the kernel could not name reads as pid 0.
        if (credentials.pid > 0)
        {
            // Looked up once per channel; after a failed fstat it stays 0 and the next stamp tries
            // again.
            if (inode_ == 0)
            {
                struct stat status{};
                inode_ = ::fstat(socket_, &status) == 0 ? uint64_t(status.st_ino) : 0;
            }
            lastSender_ = {credentials.pid, credentials.uid, credentials.gid, inode_};
        }
    }
}

} // namespace kesp::IPC
