// Whether the packager may install what it cannot verify: archives without a checksum, and the
// overrides file on the Desktop. The hub sets it from its developer mode at start; a distribution build
// starts with it off, a developer build with it on.
#pragma once

namespace Ostrel::Packager
{

bool developerMode();
void setDeveloperMode(bool enabled); // any thread

} // namespace Ostrel::Packager
