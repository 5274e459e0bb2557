// SPDX-License-Identifier: ISC
// What the fault model reports to, outside the program: nowhere.
#include "../src/ends.h"
#include "../src/trace.h"

void trace_event(const char * /*format*/, ...)
{
}

const char *end_name(int end)
{
	return end == 0 ? "first" : "second";
}
