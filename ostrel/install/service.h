// What the install helper daemon does as root: it accepts connections only from programs signed by its own
// team, and for each one runs a single install request. A request is checked (name, root, payload), the
// payload is copied into a private root-owned folder, handed to root, verified there (no link, its
// SHA-256 when given, a signature by the daemon's own team) and moved into its system folder with a
// roll-back copy of what was there before.
//
//     serveInstallHelper(listeningSocket);   // never returns while the socket is open
//
// Every refusal is a PrivilegedResult in the reply; the daemon keeps running after any request.
#pragma once

#include "kesp/ipc/channel.h"
#include "ostrel/install/records.h"
#include "ostrel/install/signature.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::install
{

// Who sent a request, as the kernel saw the connection.
struct RequestPeer
{
    long long uid = -1;
};

// One command and its payload text; the result to send back. Never throws.
PrivilegedResult handleHelperCommand(std::string_view command, std::string_view payload, const RequestPeer& peer);

// The payload checks: no link at the path itself, the SHA-256 when the request carries one, and a valid
// signature by a trusted key whose id is our own team, made for the request's name ("payload is signed for
// another name" otherwise).
// When it passes, `checked` (if given) receives what the one read of the signature check saw.
PrivilegedResult verifyPayload(const PrivilegedInstall& request, const std::filesystem::path& payload,
                               SignedIdentity* checked = nullptr);

// Moves `fromName` inside the folder `from` to `name` inside the folder `into`: swapped with the previous
// install in one step where the file system allows, else with the previous install kept aside as
// "<name>.rollback" until the new one is in place. After "failed to move the existing install aside" nothing
// changed; after "failed to install" the earlier install is back under its name whenever it could be moved
// back; after success no roll-back copy remains.
PrivilegedResult moveIntoPlace(int from, const std::string& fromName, int into, const std::string& name);
// The same by paths: the destination's folder is walked as openRootFolder walks it.
PrivilegedResult moveIntoPlace(const std::filesystem::path& payload, const std::filesystem::path& destination);

// Before the daemon serves: puts back each earlier install that a killed daemon (or elevated install) left
// aside as "<name>.rollback" or "<name>.rollback-N" with nothing under "<name>" (the highest N first), removes
// the other roll-back copies, and removes private copy folders of requests that never finished.
void recoverInterruptedInstalls();

// The condition a peer must meet: here the team identifier itself (empty when we have none).
std::string peerCodeSigningRequirement(const std::string& teamIdentifier);
// Our own executable's team, worked out once.
std::string ownTeamIdentifier();
// The key id of a valid signature by a trusted key of a file or bundle, else empty.
std::string teamIdentifierOf(const std::filesystem::path& path);

// Whether the process at the other end of a connected socket passes the peer check (peer_check.h) with a
// program signed by our team. Logs each refusal, with its reason, to the system log at notice priority.
bool acceptPeer(int socket);
// The same for the process that sent a request (its bytes' stamp), which must also be the only process
// holding the connection's other end: the connecting one may have forked or run another program since.
bool acceptSender(const kesp::IPC::PeerCredentials& sender);

// Requests one user may have served at once; more of theirs wait until one of them ends.
inline constexpr int connectionsPerUser = 8;

// Serves connections on a listening socket. A connection is first checked by the process that connected,
// the checks of many connections of one process taking turns with those of others; one that passes waits
// for its one request frame (at most 1 MiB, within 10 s of its acceptance), read without holding a thread,
// and is then served on a thread of its own (at most 64 at once, connectionsPerUser of one user, the rest
// in arrival order), with one reply frame. Returns when `stop` turns true (checked at least every 200 ms) or
// the socket fails for good.
void serveInstallHelper(int listeningSocket, const std::atomic<bool>& stop);

// The socket handed over by systemd, else one bound at helperSocketPath() (mode 0666); -1 with a message on
// standard error when neither works.
int openHelperSocket();

} // namespace ostrel::install
