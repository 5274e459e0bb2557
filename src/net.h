// SPDX-License-Identifier: ISC
// The network kind of end.
#pragma once

#include "ends.h"
#include "options.h"

bool net_url_ok(const char *url, bool serving);
bool net_end_open(End &end, int index, const char *url, bool serving, const Options &opts);
