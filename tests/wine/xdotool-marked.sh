#!/bin/sh
# xdotool for the Wine driver: Wine starts Unix programs but cannot wait for
# them (their process handle never signals), so this writes xdotool's exit
# status to the file named first once it is done.
#
# Usage: xdotool-marked.sh STATUS_FILE XDOTOOL_ARGUMENT...
status_file=$1
shift
xdotool "$@"
echo $? >"$status_file.part" && mv "$status_file.part" "$status_file"
