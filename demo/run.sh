#!/usr/bin/env bash
# Starts the demo environment and the hub on loopback, and stops exactly what it started (by process id)
# when the hub exits or on Ctrl+C. `make run` calls it after building.
#
#   demo/run.sh BUILD_DIR [hub arguments...]
#
# The build writes BUILD_DIR/demo/demo.env; a variable already set in the environment wins over it:
#   OSTREL_DEMO_PORT   the demo server's port (the identity-provider emulator takes the next three)
#   DEMO_DIR           where state, logs, the demo home and the demo root live (BUILD_DIR/demo)
#   DEMO_RESET=1       empties the demo state first; otherwise it is kept from run to run
#   DEMO_MANUAL_UPDATE=1   the installer index announces a required manual update
#   DEMO_THROTTLE      bytes a second per archive download (4194304, so that progress shows)
#   DEMO_CHECK_DELAY   seconds the server waits before it answers a handle check (0)
#   DEMO_HUB           the program started as the hub (the build's hub)
#   DEMO_BROWSER       the browser the demo home opens web links in (chromium)
set -euo pipefail

build="$(cd "${1:?usage: demo/run.sh BUILD_DIR [hub arguments...]}" && pwd)"
shift
settings="$build/demo/demo.env"
[ -f "$settings" ] || { echo "demo: $settings is missing: build first" >&2; exit 1; }
while IFS='=' read -r name value; do
    [ -n "$name" ] && [ -z "${!name:-}" ] && printf -v "$name" '%s' "$value"
done <"$settings"
: "${DEMO_DIR:=$build/demo}"
port="$OSTREL_DEMO_PORT"
base="http://127.0.0.1:$port"

state="$DEMO_DIR/state"
logs="$DEMO_DIR/log"
home="$DEMO_DIR/home"
root="$DEMO_DIR/root"
run="$DEMO_DIR/run"
if [ "${DEMO_RESET:-0}" = 1 ]; then
    rm -rf "$state" "$logs" "$home" "$root" "$run" "$DEMO_DIR/emulator"
fi
mkdir -p "$state" "$logs" "$home/Desktop" "$home/.config" "$home/.local/share" "$home/.cache" "$root" "$run"
[ -f "$home/.config/user-dirs.dirs" ] || echo 'XDG_DESKTOP_DIR="$HOME/Desktop"' >"$home/.config/user-dirs.dirs"

# The demo home opens web links, the sign-in page among them, in a browser entry of its own (demo/browser.sh):
# a profile in the demo folder, and Chromium's sandbox off when run as root, where Chromium refuses to start.
# What the browser prints goes to its log, not among the hub's lines.
browser_entry() {
    local launcher="$(cd "$(dirname "$0")" && pwd)/browser.sh" browser="${DEMO_BROWSER:-chromium}" arg quoted=""
    browser="$(command -v "$browser" || true)"
    [ -n "$browser" ] || { say "no browser (DEMO_BROWSER, chromium): sign in will not open a page"; return; }
    for arg in "$launcher" --log "$logs/browser.log" "$DEMO_DIR/browser-profile" "$browser"; do
        case "$arg" in
            *[\"\\\`\$]* | *$'\n'*) say "no browser entry: $arg cannot be written into a desktop entry"; return ;;
        esac
        quoted+="\"$arg\" "
    done
    mkdir -p "$home/.local/share/applications"
    printf '%s\n' "[Desktop Entry]" "Type=Application" "Name=Demo browser" "NoDisplay=true" "Exec=${quoted}%u" \
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;" \
        >"$home/.local/share/applications/ostrel-demo-browser.desktop"
    python3 - "$home/.config/mimeapps.list" <<'PYTHON'
import configparser, sys
path = sys.argv[1]
entries = configparser.ConfigParser(interpolation=None, strict=False)
entries.optionxform = str
entries.read(path)
for section in ("Default Applications", "Added Associations"):
    if not entries.has_section(section):
        entries.add_section(section)
    for kind in ("x-scheme-handler/http", "x-scheme-handler/https", "text/html"):
        entries[section][kind] = "ostrel-demo-browser.desktop;"
with open(path + ".new", "w") as out:
    entries.write(out, space_around_delimiters=False)
import os
os.replace(path + ".new", path)
PYTHON
}

started=()   # process ids, in start order; each leads a process group of its own
emulator_pid=""
say() { echo "demo: $*"; }
# Written beside the starts below; the hub opens web links only after it has been waited for.
browser_entry &
entry_pid=$!

stop_all() {
    trap - EXIT INT TERM
    local pid i limit
    # Last started first: the hub's peers outlive it, the display outlives its clients.
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do
        pid="${started[i]}"
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${started[@]}"; do
        # The emulator writes its accounts out as it stops, which a loaded machine can take a while over.
        limit=100
        [ "$pid" = "$emulator_pid" ] && limit=600
        for _ in $(seq "$limit"); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    wait "$entry_pid" 2>/dev/null || true
    rm -f "$run/pids"
    say "stopped; logs are in $logs"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a command in a session of its own, so that stopping it reaches its children too.
start() {
    local log="$1"
    shift
    setsid "$@" >>"$logs/$log" 2>&1 </dev/null &
    started+=("$!")
    echo "$!" >>"$run/pids"
}

# start, with `input` on the command's standard input instead of nothing: for a secret, never an argument.
start_fed() {
    local log="$1" input="$2"
    shift 2
    setsid "$@" >>"$logs/$log" 2>&1 <<<"$input" &
    started+=("$!")
    echo "$!" >>"$run/pids"
}

wait_until() {
    local what="$1" seconds="$2" status
    shift 2
    for _ in $(seq $((seconds * 10))); do
        status=0
        "$@" || status=$?
        [ "$status" -eq 0 ] && return 0
        # 2: it will never come up.
        [ "$status" -eq 2 ] && return 1
        sleep 0.1
    done
    say "$what did not come up in ${seconds}s"
    return 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# 0. What a desktop session has, when there is none: a session bus, with an unlocked keyring on it for the
# kept sign-in (the tray host comes with the display, step 4).
own_bus=0
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    rm -f "$run/bus"
    # Services the bus starts on demand (the panel's settings store) live in the demo home too.
    start bus.log env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" dbus-daemon --session --nofork --address="unix:path=$run/bus"
    wait_until "the session bus" 30 test -S "$run/bus"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"
    own_bus=1
    # The demo's keyring lives in the demo home and opens with the demo's password, on the daemon's input.
    start_fed keyring.log "ostrel-demo" env HOME="$home" XDG_DATA_HOME="$home/.local/share" \
        XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$run" \
        gnome-keyring-daemon --unlock --components=secrets --foreground
fi

# Steps 1 to 4 start side by side; each is waited for only where something needs it: the window manager
# and the hub need the display, the hub the server, the emulator and the daemon (step 5).

# 1. The identity-provider emulator, when npm installed it.
emulator_host=""
firebase="$DEMO_EMULATOR_DIR/node_modules/.bin/firebase"
if [ -x "$firebase" ]; then
    emulator_host="127.0.0.1:$((port + 1))"
    mkdir -p "$DEMO_DIR/emulator"
    cat >"$DEMO_DIR/emulator/firebase.json" <<EOF
{"emulators": {"auth": {"host": "127.0.0.1", "port": $((port + 1))},
               "hub": {"host": "127.0.0.1", "port": $((port + 2))},
               "logging": {"host": "127.0.0.1", "port": $((port + 3))}, "ui": {"enabled": false}}}
EOF
    # The accounts outlive the run (exported when it stops, imported at the next start), so a kept session's
    # refresh token is still good; DEMO_RESET=1 empties them with the rest.
    saved="$DEMO_DIR/emulator/accounts"
    keep=(--export-on-exit "$saved")
    [ -f "$saved/firebase-export-metadata.json" ] && keep+=(--import "$saved")
    # The log is kept across runs: only what this run adds to it tells whether this emulator is ready.
    emulator_log_from=$(($(stat -c %s "$logs/emulator.log" 2>/dev/null || echo 0) + 1))
    start emulator.log env -C "$DEMO_DIR/emulator" HOME="$DEMO_DIR/emulator" CI=1 NO_UPDATE_NOTIFIER=1 \
        "$firebase" emulators:start --only auth --project demo-ostrel "${keep[@]}"
    emulator_pid="${started[-1]}"
else
    say "no identity-provider emulator (npm did not install it): sign-in will fail"
fi

# 2. The demo server.
server_args=(--content "$DEMO_CONTENT_DIR" --state "$state" --log "$logs" --port "$port"
             --throttle "${DEMO_THROTTLE:-4194304}" --write-key "$DEMO_WRITE_KEY" --api-key "$DEMO_FIREBASE_API_KEY")
[ -n "$emulator_host" ] && server_args+=(--emulator "$emulator_host")
[ "${DEMO_MANUAL_UPDATE:-0}" = 1 ] && server_args+=(--manual-update)
[ -n "${DEMO_CHECK_DELAY:-}" ] && server_args+=(--check-delay "$DEMO_CHECK_DELAY")
start server.log python3 "$DEMO_SERVER" "${server_args[@]}"

# 3. The install helper daemon for the demo root: directly as root, else through pkexec (one prompt). The hub
# looks for the daemon where a system install puts it, under the prefix, so the copy there is the one started.
helper_env=(OSTREL_SYSTEM_PREFIX="$root" OSTREL_INSTALLHELPER_SOCKET="$run/installhelper.sock")
helper="$root/usr/local/libexec/ostrel/$(basename "$DEMO_HELPER")"
mkdir -p "$(dirname "$helper")"
cp -f "$DEMO_HELPER" "$helper"
if [ -f "$DEMO_HELPER.minisig" ]; then cp -f "$DEMO_HELPER.minisig" "$helper.minisig"; else rm -f "$helper.minisig"; fi
helper_pid=""
if [ "$(id -u)" -eq 0 ]; then
    start helper.log env "${helper_env[@]}" "$helper"
    helper_pid="${started[-1]}"
elif command -v pkexec >/dev/null; then
    start helper.log pkexec env "${helper_env[@]}" "$helper"
    helper_pid="${started[-1]}"
fi
helper_ready() {
    test -S "$run/installhelper.sock" && return 0
    # A daemon that ended (refused, or missing from the build) will not come up: no point waiting for it.
    kill -0 "$helper_pid" 2>/dev/null || { say "the install helper ended"; return 2; }
    return 1
}

# 4. A display of our own when there is none: Xvfb, openbox, a panel, and x11vnc on loopback to watch it.
if [ -z "${DISPLAY:-}" ]; then
    # Xvfb picks a free display itself and writes its number, so runs side by side never race for one.
    # Only this user may use it: Xvfb takes the cookie of an authority file only the user reads, written to
    # match whichever display number Xvfb picks (any address, no number).
    chmod 700 "$run"
    xauthority="$run/Xauthority"
    python3 - "$xauthority" <<'PYTHON'
import os, secrets, struct, sys
def field(data):
    return struct.pack(">H", len(data)) + data
entry = struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(secrets.token_bytes(16))
descriptor = os.open(sys.argv[1] + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(descriptor, "wb") as out:
    out.write(entry)
os.replace(sys.argv[1] + ".new", sys.argv[1])
PYTHON
    export XAUTHORITY="$xauthority"
    rm -f "$run/display"
    setsid Xvfb -displayfd 3 -auth "$xauthority" -screen 0 1280x800x24 -nolisten tcp >>"$logs/xvfb.log" 2>&1 \
        </dev/null 3>"$run/display" &
    started+=("$!")
    echo "$!" >>"$run/pids"
    wait_until "Xvfb" 30 test -s "$run/display"
    display_number="$(head -n1 "$run/display")"
    export DISPLAY=":$display_number"
    start openbox.log openbox
    # The VNC server asks for a password made for this run, in a file only the user reads.
    vnc_port="$(free_port)"
    vnc_password="$run/vnc-password"
    (umask 077 && python3 -c 'import secrets; print(secrets.token_urlsafe(12))' >"$vnc_password")
    start x11vnc.log x11vnc -display "$DISPLAY" -auth "$xauthority" -localhost -rfbport "$vnc_port" -forever \
        -shared -passwdfile "$vnc_password" -quiet
    # A panel along the bottom: the windows' buttons and the tray, where the hub's icon shows.
    if [ "$own_bus" = 1 ] && command -v xfce4-panel >/dev/null; then
        panel_settings="$home/.config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
        if [ ! -f "$panel_settings" ]; then
            mkdir -p "$(dirname "$panel_settings")"
            cp "$(cd "$(dirname "$0")" && pwd)/xfce4-panel.xml" "$panel_settings"
        fi
        start panel.log env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
            XDG_CACHE_HOME="$home/.cache" xfce4-panel --disable-wm-check
    fi
    say "watch it with a VNC viewer at 127.0.0.1:$vnc_port; the password is in $vnc_password"
    say "screenshot: DISPLAY=$DISPLAY XAUTHORITY=$xauthority import -window root screenshot.png"
fi

# The hub's start-up pass fetches from the server, its sign-in is restored through the emulator, and it
# installs through the daemon as soon as it has the catalogue.
wait_until "the demo server" 30 curl -sf -o /dev/null "$base/desktop-auth/done"
# The emulator answers, and even calls itself ready, before it has taken the saved accounts back; only the
# line it prints once everything has started comes after them.
emulator_ready() {
    tail -c "+$emulator_log_from" "$logs/emulator.log" 2>/dev/null | grep -q "All emulators ready" && return 0
    # An emulator that ended (a port taken) will not come up: no point waiting for it.
    kill -0 "$emulator_pid" 2>/dev/null || { say "the identity-provider emulator ended (see $logs/emulator.log)"; return 2; }
    return 1
}
if [ -n "$emulator_host" ]; then
    wait_until "the identity-provider emulator" 180 emulator_ready || say "sign-in will fail"
fi
if [ -n "$helper_pid" ]; then
    wait_until "the install helper" 120 helper_ready || say "installs will fail"
fi
keyring_ready() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
if [ "$own_bus" = 1 ]; then
    wait_until "the keyring" 30 keyring_ready || say "the session will be kept in a private file"
fi
wait "$entry_pid" || true

# 5. The hub, in the foreground, with every address pointing here and a home of its own.
say "serving $base (logs in $logs)"
hub_env=(
    OSTREL_MANIFESTS_BASE_URL="$base/manifests/" OSTREL_ARTIFACTS_BASE_URL="$base/artifacts"
    OSTREL_INSTALLER_INDEX_BASE_URL="$base/installer/" OSTREL_ANALYTICS_DATA_PLANE_URL="$base/collector"
    OSTREL_API="$base" OSTREL_FIREBASE_API_KEY="$DEMO_FIREBASE_API_KEY" "${helper_env[@]}"
    HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
    XDG_CONFIG_HOME="$home/.config"
)
[ -n "$emulator_host" ] && hub_env+=(FIREBASE_AUTH_EMULATOR_HOST="$emulator_host")
status=0
env "${hub_env[@]}" "${DEMO_HUB}" "$@" || status=$?
exit "$status"
