#!/usr/bin/env bash
# Installs the built program into a temporary prefix whose bin folder it cannot write,
# runs the installed program headless against loopback servers, and checks where the
# settings, output and help files went.
#   tst_install.sh BUILD_DIR PYTHON SERVERS_DIR
set -euo pipefail

build="$1"
python="$2"
servers="$3"

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    chmod -R u+w "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Waits for a loopback server's "PORT <n>" line and prints the port.
wait_port() {
    local out="$1" i
    for i in $(seq 1 200); do
        if grep -q '^PORT ' "$out" 2>/dev/null; then
            sed -n 's/^PORT //p' "$out" | head -n 1
            return
        fi
        if grep -q '^SKIP ' "$out" 2>/dev/null; then
            echo "SKIP: $(cat "$out")"
            exit 0
        fi
        sleep 0.1
    done
    fail "server did not start: $(cat "$out" "$out.err" 2>/dev/null)"
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/tolvane share/applications/tolvane.desktop \
    share/icons/hicolor/scalable/apps/tolvane.svg share/icons/hicolor/48x48/apps/tolvane.png \
    lib/systemd/user/tolvane.service lib/systemd/user/tolvane@.service \
    share/man/man1/tolvane.1.gz share/bash-completion/completions/tolvane \
    share/metainfo/org.example.Tolvane.metainfo.xml \
    share/doc/tolvane/copyright share/doc/tolvane/changelog.gz; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# Nothing in the documentation folder that a user has no use for.
[ "$(ls "$prefix/share/doc/tolvane")" = "$(printf '%s\n' changelog.gz copyright)" ] ||
    fail "other files in share/doc/tolvane: $(ls "$prefix/share/doc/tolvane")"
# The window program and the keyring module, where the command finds them relative to
# itself.
[ -x "$prefix/libexec/tolvane/tolvane-window" ] || fail "not installed: libexec/tolvane/tolvane-window"
[ -n "$(find "$prefix" -path '*/tolvane/tolvane-keyring.so' -type f)" ] ||
    fail "not installed: tolvane-keyring.so"
# No program searches a run path, least of all the current folder or the build tree: every
# one built and installed has none.
command -v readelf >/dev/null || fail "readelf is missing (binutils)"
checked=0
while IFS= read -r -d '' elf; do
    readelf -h "$elf" >/dev/null 2>&1 || continue
    dynamic="$(readelf -d "$elf" 2>/dev/null)"
    ! grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic" ||
        fail "$elf has a run path: $(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic")"
    checked=$((checked + 1))
done < <(find "$prefix" "$build" -maxdepth 2 -type f \( -perm -u+x -o -name '*.so' \) \
    -not -path '*/CMakeFiles/*' -print0)
[ "$checked" -ge 4 ] || fail "only $checked programs were checked for a run path"
# The command is lean: the window toolkit is the window program's alone.
! readelf -d "$prefix/bin/tolvane" | grep -E 'NEEDED.*libQt6(Gui|Widgets|DBus)' ||
    fail "the command links the window toolkit"
readelf -d "$prefix/libexec/tolvane/tolvane-window" | grep -q 'NEEDED.*libQt6Widgets' ||
    fail "the window program does not link Qt Widgets"
# The menu entry starts the window program itself.
grep -qx "Exec=$prefix/libexec/tolvane/tolvane-window" "$prefix/share/applications/tolvane.desktop" ||
    fail "the menu entry does not start the installed window: $(grep Exec "$prefix/share/applications/tolvane.desktop")"
grep -qx "ExecStart=$prefix/bin/tolvane --headless" "$prefix/lib/systemd/user/tolvane.service" ||
    fail "the unit does not start the installed program: $(grep ExecStart "$prefix/lib/systemd/user/tolvane.service")"
grep -qx "ExecStart=$prefix/bin/tolvane --headless --settings %h/.config/tolvane/%i.ini" \
    "$prefix/lib/systemd/user/tolvane@.service" ||
    fail "the template unit does not start the installed program for its site: $(grep ExecStart "$prefix/lib/systemd/user/tolvane@.service")"
# The menu entry, the metainfo, the units and the manual page as the distributions'
# tools see them.
bash "$(dirname "${BASH_SOURCE[0]}")/check_package.sh" "$prefix" || fail "the installed files fail a check"

chmod a-w "$prefix/bin"
# The program decides by access(W_OK), which root passes for any folder; so as root the
# installed program runs as nobody, to whom the folder is as closed as to any user.
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
    user=nobody
else
    as_user=()
    user="$(id -un)"
fi

home="$work/home"
mkdir -p "$home/.config/tolvane" "$work/ftp"
# Every check starts from the same address, one the lookup server hands out.
address=203.0.113.77

"$python" "$servers/http_server.py" --lifetime 120 >"$work/http.out" 2>"$work/http.out.err" &
pids+=($!)
"$python" "$servers/ftp_server.py" --root "$work/ftp" --lifetime 120 >"$work/ftp.out" 2>"$work/ftp.out.err" &
pids+=($!)
http_port="$(wait_port "$work/http.out")"
ftp_port="$(wait_port "$work/ftp.out")"

settings="$home/.config/tolvane/tolvane.ini"
cat >"$settings" <<INI
[System]
Interval=0
LastUploaded=
CreateJS=1
UseTemplate=0
Router=1
WhatismyIP=1
DynDns=0
WhatismyIPURL=http://127.0.0.1:$http_port/?body=Your%20ip%20is%20$address%20

[Remote]
Host=127.0.0.1:$ftp_port
Username=user
Password=
Directory=
File=ip.js
SavePass=0
INI
printf 'secret\n' >"$home/password"
chmod 600 "$home/password"
[ "$(id -u)" -eq 0 ] && chown -R "$user" "$home"

# The installed program in a clean environment: the user's home, no display, no keyring.
# env and setpriv replace themselves with the program, so a background run's PID is its own.
clean_env=(env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
    ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS})
run_installed() {
    "${clean_env[@]}" "$@"
}

# A dry run leaves the output where a user's cache is.
out="$(run_installed "${as_user[@]}" "$prefix/bin/tolvane" --headless --dry-run \
    --password-file "$home/password")" || fail "dry run failed: $out"
output="$home/.cache/tolvane/tolvane.tmp"
[ -f "$output" ] || fail "no output file at $output"
grep -q "$address" "$output" || fail "the output lacks the address"
[ -z "$(ls "$work/ftp")" ] || fail "the dry run uploaded"

# One check publishes, and the settings in the user's configuration remember it.
out="$(run_installed "${as_user[@]}" "$prefix/bin/tolvane" --headless --once \
    --password-file "$home/password")" || fail "the check failed: $out"
grep -q "$address" "$work/ftp/ip.js" || fail "nothing published: $out"
grep -qx "LastUploaded=$address" <(tr -d '\r' <"$settings") || fail "LastUploaded not saved"
[ ! -e "$output" ] || fail "the output file stayed after the upload"

# The window writes the help document into the user's data folder, under the command's
# name, whether the command starts it or the menu entry does.
help="$home/.local/share/tolvane/tolvane.html"
for start in "$prefix/bin/tolvane" "$prefix/libexec/tolvane/tolvane-window"; do
    rm -f "$help"
    "${clean_env[@]}" QT_QPA_PLATFORM=offscreen "${as_user[@]}" "$start" \
        >"$work/window.out" 2>&1 &
    window=$!
    pids+=($window)
    for _ in $(seq 1 300); do
        [ -s "$help" ] && break
        kill -0 "$window" 2>/dev/null || break
        sleep 0.1
    done
    kill "$window" 2>/dev/null || true
    wait "$window" 2>/dev/null || true
    [ -s "$help" ] || fail "$start wrote no help document at $help: $(cat "$work/window.out")"
done

# An installation that lost its window program and keyring module says so and keeps what
# works without them: the service runs with no keyring, the window does not start.
find "$prefix" \( -path '*/tolvane/tolvane-keyring.so' -o -path '*/tolvane/tolvane-window' \) -delete
sed -i 's/^SavePass=0/SavePass=1/' "$settings"
out="$(run_installed "${as_user[@]}" "$prefix/bin/tolvane" --headless --once 2>&1)" &&
    fail "a check without a password succeeded: $out"
grep -q "cannot load the keyring module" <<<"$out" || fail "the missing keyring module went unsaid: $out"
grep -q "no password is set" <<<"$out" || fail "no reason for the refused check: $out"
out="$("${clean_env[@]}" QT_QPA_PLATFORM=offscreen "${as_user[@]}" "$prefix/bin/tolvane" 2>&1)" &&
    fail "the window started without its program: $out"
grep -q "the window cannot be loaded" <<<"$out" || fail "the missing window program went unsaid: $out"

# Nothing went beside the program.
[ "$(ls "$prefix/bin")" = tolvane ] || fail "files beside the program: $(ls "$prefix/bin")"
echo "PASS: installed into $prefix, ran as $user"
