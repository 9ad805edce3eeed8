#!/usr/bin/env bash
# Checks the installed files with the tools distributions use, each of which must pass
# and print no warning: desktop-file-validate (menu entry), appstreamcli (metainfo),
# systemd-analyze verify (both user units), groff and man (manual page), and lintian
# when a package is given.
#   check_package.sh PREFIX [PACKAGE.deb]
# PREFIX holds bin/, lib/ and share/ as installed: a staging prefix, or usr/ of the
# unpacked package.
set -uo pipefail

prefix="$(cd "$1" && pwd)"
deb="${2:-}"
failures=0
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Runs a check; it fails on a non-zero status or on any output.
check() {
    local name="$1"
    shift
    if "$@" >"$scratch/out" 2>&1 && [ ! -s "$scratch/out" ]; then
        echo "ok: $name"
    else
        echo "FAIL: $name: $*"
        sed 's/^/    /' "$scratch/out"
        failures=$((failures + 1))
    fi
}

for tool in desktop-file-validate appstreamcli systemd-analyze groff man; do
    command -v "$tool" >/dev/null ||
        { echo "FAIL: $tool is missing"; failures=$((failures + 1)); }
done

check "menu entry" desktop-file-validate "$prefix/share/applications/tolvane.desktop"
# --no-net: the screenshot and home page are not fetched. Warnings fail it too.
# By its name: installed into /usr, the folder holds other packages' files too.
metainfo=("$prefix/share/metainfo/org.example.Tolvane.metainfo.xml")
check "metainfo" sh -c 'appstreamcli validate --no-net --no-color "$1" >"$2" 2>&1 ||
    cat "$2"' - "${metainfo[0]}" "$scratch/appstream"
grep -q '<launchable type="desktop-id">tolvane.desktop</launchable>' "${metainfo[0]}" ||
    { echo "FAIL: the metainfo names another menu entry"; failures=$((failures + 1)); }

# The user manager's view: unit files as installed, their program where they say,
# Documentation= found by man in this prefix.
mkdir -m 700 "$scratch/runtime"
for unit in tolvane.service tolvane@.service; do
    check "$unit" env XDG_RUNTIME_DIR="$scratch/runtime" MANPATH="$prefix/share/man" \
        systemd-analyze --user verify "$prefix/lib/systemd/user/$unit"
done

page="$scratch/tolvane.1"
if gzip -dc "$prefix/share/man/man1/tolvane.1.gz" >"$page"; then
    check "manual page (groff)" groff -ww -man -z -Tutf8 "$page"
    check "manual page (man)" env LC_ALL=C.UTF-8 MANWIDTH=80 \
        sh -c 'man --warnings -E UTF-8 -l "$1" >/dev/null' - "$page"
else
    echo "FAIL: no manual page"
    failures=$((failures + 1))
fi

if [ -n "$deb" ]; then
    # Errors and warnings fail; lintian's notice that it runs as root is no finding.
    check "lintian" bash -c 'lintian --fail-on error,warning "$1" >"$2" 2>&1
        status=$?
        grep -vx "running with root privileges is not recommended!" "$2"
        exit $status' - "$deb" "$scratch/lintian"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "PASS: the installed files pass every check"
