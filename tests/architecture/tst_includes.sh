#!/usr/bin/env bash
# The includes run one way: window -> service, viewer, look -> the core folders -> net.
# Nothing includes a folder above its own.
#   tst_includes.sh SOURCE_DIR
set -euo pipefail
cd "$1"

# folder: the project folders it may not include
declare -A forbidden=(
    [net]="address publish schedule settings plugins service window viewer look"
    [address]="service window viewer look"
    [publish]="service window viewer look"
    [schedule]="service window viewer look"
    [settings]="service window viewer look"
    [plugins]="address publish schedule settings service window viewer look net"
    [service]="window viewer look"
    [viewer]="service window"
    [look]="net address publish schedule settings plugins service window viewer"
    [window]=""
)

failed=0
for folder in "${!forbidden[@]}"; do
    [ -d "$folder" ] || { echo "FAIL: no folder $folder"; failed=1; continue; }
    for above in ${forbidden[$folder]}; do
        if hits="$(grep -rnE "^#include \"$above/" "$folder" --include='*.h' --include='*.cpp')"; then
            echo "FAIL: $folder includes $above:"
            echo "$hits"
            failed=1
        fi
    done
done
# The core builds without the window toolkit.
for folder in net address publish schedule settings plugins service; do
    if hits="$(grep -rnE '^#include <(QtWidgets/|QWidget|QApplication|QMessageBox|QDialog)' "$folder")"; then
        echo "FAIL: $folder uses the window toolkit:"
        echo "$hits"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "PASS: the includes run one way"
exit "$failed"
