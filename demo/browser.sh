#!/bin/sh
# The demo's web browser, which its desktop entry starts for http and https links (the sign-in page among
# them): Debian's Chromium with a profile of the demo's own. Chromium refuses to start as root with its
# sandbox on, and containers run as root, so only then is the sandbox turned off.
#
# With --log, what the browser prints (its own complaints) goes to that file instead of the terminal.
#
#   demo/browser.sh [--log FILE] PROFILE_DIR BROWSER [URL...]
set -eu
if [ "${1:-}" = --log ]; then
    exec >>"$2" 2>&1
    shift 2
fi
profile="$1"
browser="$2"
shift 2
mkdir -p "$profile"
set -- --user-data-dir="$profile" --no-first-run --no-default-browser-check --disable-background-networking \
    --disable-component-update --disable-sync "$@"
if [ "$(id -u)" -eq 0 ]; then
    set -- --no-sandbox "$@"
fi
exec "$browser" "$@"
