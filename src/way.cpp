// SPDX-License-Identifier: ISC
// What others than the relay may do to a way: owe it a break, drop what it holds.
#include "way.h"

// What the way holds is dropped, as a port's flush drops its queue.
void way_drop(Way &w)
{
	w.left = 0;
	w.errors_left = 0;
}

// With what its sender's end holds for it.
void way_purge(Way &w)
{
	way_drop(w);
	w.paused_until = 0;
	end_flush_input(*w.from);
}

// A break its sender's client sent, lasting `lasts_ms` (0: until it is cleared),
// goes after what the way holds.
void way_owe_break(Way &w, long long lasts_ms)
{
	if (w.breaks == 0)
		w.break_lasts_ms = lasts_ms;
	++w.breaks;
}
