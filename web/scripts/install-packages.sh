#!/usr/bin/env bash
# Installs the page's npm packages exactly as package-lock.json pins them, once per lock: the copy of the
# lock kept in node_modules says the install is current. Builds of several trees may ask at once, so the
# check and the install run under a lock on the lock file. Install scripts stay off: none is needed.
set -euo pipefail
web="$(cd "$(dirname "$0")/.." && pwd)"
cd "$web"
exec 9<package-lock.json
flock 9
if ! cmp -s package-lock.json node_modules/.installed-lock.json; then
    echo "install-packages: installing the page's npm packages"
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.installed-lock.json
fi
