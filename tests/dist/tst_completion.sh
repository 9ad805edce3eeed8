#!/usr/bin/env bash
# Sources the bash completion with bash-completion, as an interactive shell would, and
# calls it for command lines typed so far: it offers the long options "tolvane --help"
# lists and the window's switch, .ini files (and folders) after --settings, any file
# after --password-file.
#   tst_completion.sh PROGRAM COMPLETION
set -uo pipefail

program="$1"
completion="$2"
library=/usr/share/bash-completion/bash_completion
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[ -r "$library" ] || {
    echo "FAIL: $library is missing (bash-completion)"
    exit 1
}
# shellcheck source=/dev/null
source "$library"
# shellcheck source=/dev/null
source "$completion"
[ "$(complete -p tolvane 2>/dev/null)" = "complete -F _tolvane tolvane" ] ||
    fail "the completion is not bound to tolvane: $(complete -p tolvane 2>&1)"

# Completes the words after "tolvane" as bash splits them (at "=" too), the cursor at
# the end of the last one; prints the candidates sorted, one a line.
candidates() {
    COMP_WORDS=(tolvane "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_LINE="${COMP_LINE// = /=}" # no blank around "=" on the line typed
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tolvane tolvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

expect() {
    local name="$1" want="$2"
    shift 2
    local got
    got="$(candidates "$@")"
    [ "$got" = "$want" ] || fail "$name: tolvane $* offers [$(echo $got)], not [$(echo $want)]"
}

# The long options of --help (its option table), and the switch its description names.
help="$("$program" --help)" || fail "$program --help failed"
long="$(sed -n '/^Options:/,$p' <<<"$help" | grep -oE '^  (-[a-z?], )?--[a-z-]+' |
    grep -oE -- '--[a-z-]+' | LC_ALL=C sort)"
[ "$(wc -l <<<"$long")" -ge 8 ] || fail "too few options read from --help: $long"
switch="$(grep -oE '"-[a-z]+"' <<<"$help" | tr -d '"')"
[ "$switch" = -service ] || fail "the service switch is not in --help: $help"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub
touch home.ini CLUB.INI notes.txt password
expect "every long option" "$long" --
expect "the options and the switch" "$(printf '%s\n' $long "$switch" | LC_ALL=C sort)" -
expect "options by prefix" "$(printf '%s\n' --headless --help --help-all)" --he
expect "options after options" "$(printf '%s\n' --password-file)" --headless --once --pass
expect "nothing but options" "" --headless home
expect "settings files" "$(printf '%s\n' CLUB.INI home.ini sub)" --settings ''
expect "settings files after =" "$(printf '%s\n' home.ini)" --settings = h
expect "settings files in a folder" "" --settings sub/
expect "any password file" "$(printf '%s\n' CLUB.INI home.ini notes.txt password sub)" \
    --password-file ''
expect "password file by prefix" "password" --headless --password-file = pa

if [ "$failures" -gt 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "PASS: the completion offers the $(wc -l <<<"$long") long options of --help, $switch and the files"
