// The WebKit contexts behind the web views: one persistent and one ephemeral, each shared by the views that
// use it and released with the last of them, so that no WebKit process outlives the views. For
// web_view_linux.cpp only.
#pragma once

#include <webkit2/webkit2.h>

namespace kesp::Graphics::detail
{

// Message thread. The live context of this kind, or a fresh one over the usual data folders when none
// lives; a new reference, which the caller hands to its web view and drops.
WebKitWebContext* contextFor(bool ephemeral);

} // namespace kesp::Graphics::detail
