// SPDX-License-Identifier: ISC
// The seccomp filter a command runs under.
#pragma once

int install_line_filter();
