// SPDX-License-Identifier: ISC
// The two links to the ends.
#pragma once

bool make_links(const char *slave1, const char *link1, const char *slave2, const char *link2);
bool links_repoint(const char *was, const char *now);
