// SPDX-License-Identifier: ISC
// Wire time: each byte at its sender's speed.
#pragma once

#include <cstddef>

#include "ends.h"
#include "way.h"

// Schedules a chunk's bytes on the wire: pace_chunk sets the start, pace_due and pace_next_us read
// it, and pace_done notes whether the next chunk follows without a gap.
double pace_byte_us(const Settings &sender);
void pace_start_at(Pace &p, const Settings &sender, size_t n, double now_us);
size_t pace_due_at(const Pace &p, size_t n, double now_us);
// Truncated, then one added, so the slice is due by then: 1041.67 gives 1042.
long long pace_next_at(const Pace &p, size_t at, size_t n);
void pace_resume_at(Pace &p, size_t at, size_t n, double now_us);
void pace_respeed_at(Pace &p, const Settings &sender, size_t at, size_t n, double now_us);
void pace_chunk(Way &w, const Settings &sender, size_t n);
size_t pace_due(const Way &w);
void pace_done(Way &w);
void pace_resume(Way &w);
void pace_follow_speed(Way &w);
long long pace_next_us(const Way &w);
// With the wire already free, only `more` bytes' time counts.
double pace_queued_us(const Way &w, int more);
