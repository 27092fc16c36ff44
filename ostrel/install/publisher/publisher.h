// The mover the hub hands the packager for product installs, its own update and the migration of older
// installs. A destination directly inside a system folder goes through the install helper daemon; when the
// daemon does not answer it is repaired with one administrator prompt, and when that fails the hub installs
// the payload itself through a prompt of its own. Every other destination gets the packager's swap.
//
//     Ostrel::Packager::Mover mover = ostrel::install::privilegedPublisher(&closing);
//     mover(staging / "Echo.vst3", "/usr/local/lib/vst3/Echo.vst3");  // true, or throws PublishRefused
//
// A privileged publish that does not succeed throws Ostrel::Packager::PublishRefused with the page's
// headline and hint; its `retryable` is true exactly when the user closed the password dialog.
#pragma once

#include "ostrel/packager/installed.h"

#include <atomic>

namespace ostrel::install
{

// `cancel`, when set, is the caller's closing flag and must outlive every copy of the mover. The mover runs
// on its caller's thread (never the message thread) and blocks it for daemon calls, pauses and prompts; a
// flag that turns true stops the retries and the repair and ends a silent daemon call or an open dialog.
Ostrel::Packager::Mover privilegedPublisher(const std::atomic<bool>* cancel);

} // namespace ostrel::install
