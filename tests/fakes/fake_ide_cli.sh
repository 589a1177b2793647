#!/bin/sh
# Stand-in for the IDE's command-line program ("dwem"), as toolgate's
# `ide.getCli` runs it: with "--version" it notes its start and its end as
# lines of FAKE_IDE_CLI_LOG ("start PID", "end PID", each appended whole),
# takes FAKE_IDE_CLI_SECONDS (default 3) and prints "dwem 2.5.0". Read in
# order, the log tells how many of it ran at once, whatever the timing.
[ "$*" = "--version" ] || exit 64
log="${FAKE_IDE_CLI_LOG:?FAKE_IDE_CLI_LOG is required}"
echo "start $$" >> "$log"
sleep "${FAKE_IDE_CLI_SECONDS:-3}"
echo "end $$" >> "$log"
echo "dwem 2.5.0"
