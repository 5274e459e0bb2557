// SPDX-License-Identifier: ISC
// Wire time alone, with the time given and no clock: a byte is due once a line at
// the sender's settings would have carried it, after the bytes before it.
#include <gtest/gtest.h>

#include "../src/ends.h"
#include "../src/pace.h"
#include "../src/way.h"

namespace {

Settings line_at(speed_t speed, int stop_bits)
{
	Settings s{};
	s.speed = speed;
	s.stop_bits = stop_bits;
	return s;
}

Pace paced()
{
	Pace p{};
	p.on = true;
	return p;
}

struct Wire {
	const char *name;
	speed_t speed;  // 0: not set, which is 9600
	int stop_bits;
	double byte_us;  // start, 8 data bits and the stop bits, in microseconds
	size_t slice;
};

class WireTime : public testing::TestWithParam<Wire> {};

void PrintTo(const Wire &w, std::ostream *os)
{
	*os << w.name;
}

// Each byte is due at its own wire time from the chunk's read, and no sooner.
TEST_P(WireTime, DeliversEachByteAtItsTime)
{
	const Wire &w = GetParam();
	Pace p = paced();
	constexpr double read_us = 5000;
	pace_start_at(p, line_at(w.speed, w.stop_bits), 1000, read_us);
	EXPECT_NEAR(p.byte_us, w.byte_us, 0.01);
	EXPECT_EQ(p.slice, w.slice);
	EXPECT_EQ(pace_due_at(p, 1000, read_us), 0u);
	for (const size_t k : {1U, 2U, 17U, 999U}) {
		const double at = read_us + static_cast<double>(k) * w.byte_us;
		EXPECT_EQ(pace_due_at(p, 1000, at - 0.5), k - 1) << k;
		EXPECT_EQ(pace_due_at(p, 1000, at + 0.5), k) << k;
	}
	EXPECT_EQ(pace_due_at(p, 1000, read_us + 1e9), 1000u);
	EXPECT_NEAR(p.wire_free_us, read_us + 1000 * w.byte_us, 0.01);
	const long long next = pace_next_at(p, 100, 1000);
	EXPECT_NEAR(static_cast<double>(next), read_us + static_cast<double>(100 + w.slice) * w.byte_us, 1.5);
}

const Wire wires[] = {
	{"Unset9600OneStopBit", 0, 1, 1041.666667, 1},  // 10 bits at 9600
	{"At115200TwoStopBits", 115200, 2, 95.486111, 10},  // 11 bits at 115200
	{"At921600", 921600, 1, 10.850694, 92},  // 10 bits at 921600
};

INSTANTIATE_TEST_SUITE_P(Speeds, WireTime, testing::ValuesIn(wires),
			 [](const testing::TestParamInfo<Wire> &w) { return std::string(w.param.name); });

TEST(WireTime, AChunkReadWhileTheWireIsBusyFollowsTheLast)
{
	Pace p = paced();
	const Settings s = line_at(9600, 1);
	pace_start_at(p, s, 10, 0);
	const double free_us = p.wire_free_us;
	pace_start_at(p, s, 10, free_us / 2);
	EXPECT_EQ(p.start_us, free_us);
	p.queued = true;  // it waited behind the last: late reads add no gap
	pace_start_at(p, s, 10, p.wire_free_us + 50000);
	EXPECT_EQ(p.start_us, 2 * free_us);
	pace_start_at(p, s, 10, 1e7);
	EXPECT_EQ(p.start_us, 1e7) << "an idle wire starts at the read";
}

TEST(WireTime, AStoppedWireGoesOnFromWhereItStopped)
{
	Pace p = paced();
	pace_start_at(p, line_at(9600, 1), 100, 0);
	const double byte_us = p.byte_us;
	pace_resume_at(p, 10, 100, 1e6);  // stopped after 10 bytes, going again at 1 s
	EXPECT_EQ(pace_due_at(p, 100, 1e6 + 0.5), 10u);
	EXPECT_EQ(pace_due_at(p, 100, 1e6 + byte_us + 0.5), 11u);
	EXPECT_NEAR(p.wire_free_us, 1e6 + 90 * byte_us, 0.01);
	const double start = p.start_us;
	pace_resume_at(p, 10, 100, 1e6 - 1);  // not yet behind: nothing moves
	EXPECT_EQ(p.start_us, start);
}

TEST(WireTime, ASpeedChangedAtOnceTimesWhatIsNotYetOnTheWire)
{
	Pace p = paced();
	pace_start_at(p, line_at(9600, 1), 100, 0);
	const double slow_us = p.byte_us;
	pace_respeed_at(p, line_at(115200, 1), 10, 100, 5 * slow_us);  // 10 written, 5 due
	const double fast_us = p.byte_us;
	EXPECT_NEAR(fast_us, slow_us / 12, 0.01);
	EXPECT_EQ(pace_due_at(p, 100, 10 * slow_us - 0.5), 9u) << "the 10th still ends at the old speed";
	EXPECT_EQ(pace_due_at(p, 100, 10 * slow_us + fast_us + 0.5), 11u);
	EXPECT_NEAR(p.wire_free_us, 10 * slow_us + 90 * fast_us, 0.01);
	EXPECT_EQ(p.slice, static_cast<size_t>(1000 / fast_us));
	const double behind_us = 10 * slow_us + 20.5 * fast_us;  // 10 written, 30 due
	pace_respeed_at(p, line_at(9600, 1), 10, 100, behind_us);
	EXPECT_EQ(pace_due_at(p, 100, behind_us), 30u) << "what was due stays due";
	EXPECT_EQ(pace_due_at(p, 100, 10 * slow_us + 30 * fast_us + slow_us + 0.5), 31u);
	pace_respeed_at(p, line_at(9600, 1), 10, 100, behind_us);
	EXPECT_EQ(pace_due_at(p, 100, behind_us), 30u) << "the same speed changes nothing";
}

TEST(WireTime, UnpacedEverythingIsDueAtOnce)
{
	Pace p{};
	pace_start_at(p, line_at(300, 1), 500, 0);
	EXPECT_EQ(pace_due_at(p, 500, 0), 500u);
}

} // namespace
