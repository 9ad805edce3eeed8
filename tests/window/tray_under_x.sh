#!/bin/sh
# Runs the tray cases, and the title as the window manager reads it, under a virtual X server with a notification area, which trayer
# owns. Without xvfb-run or trayer they cannot run: ctest then reports them skipped.
test_program="$1"
if ! command -v xvfb-run >/dev/null || ! command -v trayer >/dev/null; then
    echo "SKIP: xvfb-run or trayer is missing"
    exit 77
fi
exec xvfb-run -a sh -c '
    trayer --edge top --widthtype request >/dev/null 2>&1 &
    tray=$!
    TOLVANE_EXPECT_TRAY=1 QT_QPA_PLATFORM=xcb "$0" minimizing_withATrayHidesTheWindowThere \
        titleOnTheScreen_isTheDesignedOne trayIcon_followsTheState
    status=$?
    kill $tray
    exit $status
' "$test_program"
