#!/bin/sh
# Stands in for the web browser in the Wine test: Wine's browser launcher is
# pointed at this script, which appends the number of arguments it was given
# and each argument on a line of its own to $SONAVEL_BROWSER_LOG.
{
  printf 'argc=%s\n' "$#"
  for arg in "$@"; do printf 'arg=%s\n' "$arg"; done
} >>"${SONAVEL_BROWSER_LOG:?}"
