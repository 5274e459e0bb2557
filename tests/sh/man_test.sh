#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The manual page lints clean and renders.
# usage: man_test.sh PAGE
set -u
. "$(dirname "$0")/lib.sh"
expect_eq "$(mandoc -T lint -W warning "$1" 2>&1)" "" "mandoc lint"
expect_eq "$(groff -mandoc -ww -z "$1" 2>&1)" "" "groff warnings"
MANWIDTH=80 man -l "$1" 2>/dev/null | grep -q "DIAGNOSTICS" || fail "man -l renders no DIAGNOSTICS"
finish
