// SPDX-License-Identifier: ISC
// The fault model alone, with no clock and no relay: each rate lands within its
// binomial bounds, a byte's fate is its seed's and place's alone, and what is asked for parses.
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "../src/faults.h"

namespace {

// Starts from zeroed rates, so delays, carrier drops, unplugs and overrun stay off and only the
// four per-byte kinds can strike.
FaultRates rates_of(double drop, double flip, double dup, double frame = 0)
{
	FaultRates r{};
	r.drop = drop;
	r.flip = flip;
	r.dup = dup;
	r.frame = frame;
	return r;
}

struct Rate {
	const char *name;
	FaultRates rates;
	int kind;  // 0 drop, 1 flip, 2 dup, 3 frame
	// The share of all bytes expected to show this kind. It falls below the rate asked for when
	// another kind takes bytes first: a flip of 0.1 beside a drop of 0.2 gives 0.8 * 0.1 = 0.08.
	double p;
};

// A failing case is shown by its name.
void PrintTo(const Rate &r, std::ostream *os)
{
	*os << r.name;
}

class FaultRate : public testing::TestWithParam<Rate> {};

TEST_P(FaultRate, LandsWithinFourSigmaOverATenthOfAMillionBytes)
{
	constexpr int n = 100000;
	const Rate &r = GetParam();
	// The seeds are fixed, so a run passes or fails the same way each time; the last one has all
	// 64 bits set.
	for (const unsigned long long seed : {1ULL, 2217ULL, 0xffffffffffffffffULL}) {
		int hits = 0;
		for (unsigned long long at = 0; at < n; ++at) {
			const FaultHit h = faults_hit(r.rates, seed, 1, at);
			// Adds one for a byte hit by the kind under test and ignores the other kinds. A flip
			// counts by its mask being nonzero, since the mask also says which bit turned.
			hits += r.kind == 0 ? h.dropped : r.kind == 1 ? h.flip_mask != 0 : r.kind == 2 ? h.doubled : h.framed;
		}
		const double mean = n * r.p;
		// The spread of a binomial count. For p = 0.001 the mean is 100 and sigma about 10, so 60
		// to 140 hits pass; for p = 0.5 the mean is 50000 and the margin about 632.
		const double sigma = std::sqrt(n * r.p * (1 - r.p));
		EXPECT_LE(std::fabs(hits - mean), 4 * sigma) << "seed " << seed << ": " << hits << " hits";
	}
}

const Rate rates[] = {
	{"DropOneInAThousand", rates_of(0.001, 0, 0), 0, 0.001},
	{"DropHalf", rates_of(0.5, 0, 0), 0, 0.5},
	{"FlipOneInAHundred", rates_of(0, 0.01, 0), 1, 0.01},
	{"DupOneInTen", rates_of(0, 0, 0.1), 2, 0.1},
	{"FlipBesideDrop", rates_of(0.2, 0.1, 0), 1, 0.8 * 0.1},  // a dropped byte takes no noise
	{"FrameOneInFifty", rates_of(0, 0, 0, 0.02), 3, 0.02},
	{"FlipBesideFrame", rates_of(0, 0.1, 0, 0.5), 1, 0.5 * 0.1},  // nor does a badly framed one
};

INSTANTIATE_TEST_SUITE_P(Rates, FaultRate, testing::ValuesIn(rates),
			 [](const testing::TestParamInfo<Rate> &rate) { return std::string(rate.param.name); });

TEST(FaultModel, AByteFateIsItsSeedsAndPlacesAlone)
{
	const FaultRates r = rates_of(0.1, 0.1, 0.1, 0.1);
	int differ_by_seed = 0;
	int differ_by_way = 0;
	for (unsigned long long at = 0; at < 10000; ++at) {
		const FaultHit h = faults_hit(r, 7, 0, at);
		const FaultHit again = faults_hit(r, 7, 0, at);
		EXPECT_TRUE(h.dropped == again.dropped && h.flip_mask == again.flip_mask && h.doubled == again.doubled &&
			    h.framed == again.framed);
		// Taking one from a mask and anding clears its lowest set bit, so only a single-bit mask
		// gives zero: 0x10 & 0x0f is 0, but 0x18 & 0x17 leaves 0x10.
		EXPECT_TRUE(h.flip_mask == 0 || (h.flip_mask & (h.flip_mask - 1)) == 0) << "more than one bit";
		// A dropped byte can have no other fate, and a badly framed one is not flipped as well.
		// Doubling beside a flip or a framing error is left open.
		EXPECT_FALSE(h.dropped && (h.doubled || h.flip_mask != 0 || h.framed));
		EXPECT_FALSE(h.framed && h.flip_mask != 0);
		const FaultHit other_seed = faults_hit(r, 8, 0, at);
		const FaultHit other_way = faults_hit(r, 7, 1, at);
		differ_by_seed += other_seed.dropped != h.dropped;
		differ_by_way += other_way.dropped != h.dropped;
	}
	// Two independent draws at 0.1 disagree with a chance of 2 * 0.1 * 0.9 = 0.18, about 1800
	// places in 10000. A count near zero would mean that the seed or the way is not mixed into the
	// draw.
	EXPECT_GT(differ_by_seed, 1000);
	EXPECT_GT(differ_by_way, 1000);
}

// The least, the most and the mean of n draws, each the same when drawn again.
struct Spread {
	long long shortest;
	long long longest;
	double mean;
};

// Calls the draw twice for each k, so a generator that keeps state between calls fails here. The
// first draw seeds both extremes, and the mean is summed in n-th parts.
Spread spread_of(const std::function<long long(unsigned long long)> &draw, unsigned long long n)
{
	Spread s{draw(0), draw(0), 0};
	for (unsigned long long k = 0; k < n; ++k) {
		const long long ms = draw(k);
		EXPECT_EQ(ms, draw(k)) << k;
		s.shortest = ms < s.shortest ? ms : s.shortest;
		s.longest = ms > s.longest ? ms : s.longest;
		s.mean += static_cast<double>(ms) / static_cast<double>(n);
	}
	return s;
}

TEST(FaultModel, AChunkIsHeldItsDelayGiveOrTakeItsJitter)
{
	FaultRates r{};
	r.delay_ms = 50;
	r.jitter_ms = 20;
	// The places are 97 apart, as chunks start at scattered offsets and not at each byte. With 50
	// give or take 20, a hold must lie in 30 to 70, and both edges must nearly be reached.
	const Spread s = spread_of([&](unsigned long long k) { return faults_delay_ms(r, 3, 0, k * 97); }, 1031);
	EXPECT_GE(s.shortest, 30);
	EXPECT_LE(s.longest, 70);
	EXPECT_LT(s.shortest, 35) << "the jitter is not spread";
	EXPECT_GT(s.longest, 65) << "the jitter is not spread";
	// Without jitter the hold is exactly the delay, whatever the place.
	r.jitter_ms = 0;
	EXPECT_EQ(faults_delay_ms(r, 3, 0, 12345), 50);
}

TEST(FaultModel, AFramingErrorLeavesTheOtherKindsWhereTheyFell)
{
	const FaultRates without = rates_of(0.05, 0.05, 0.05);
	const FaultRates with = rates_of(0.05, 0.05, 0.05, 0.05);
	for (unsigned long long at = 0; at < 10000; ++at) {
		const FaultHit a = faults_hit(without, 7, 1, at);
		const FaultHit b = faults_hit(with, 7, 1, at);
		EXPECT_TRUE(a.dropped == b.dropped && a.doubled == b.doubled) << at;
		// A framed byte takes no flip, so the masks can be compared only where no framing error
		// fell. Drops and doublings must match everywhere, which fails if adding the frame rate
		// shifts the draws of the other kinds.
		EXPECT_TRUE(b.framed || a.flip_mask == b.flip_mask) << at;
	}
}

// A carrier drops, and an end is unplugged, about as often as asked.
TEST(FaultModel, OutagesComeAboutAsOftenAsAsked)
{
	FaultRates r{};
	// Both kinds of outage get the same length and period, so one set of bounds serves both gap
	// functions.
	r.carrier_ms = r.unplug_ms = 100;
	r.carrier_every_ms = r.unplug_every_ms = 1000;
	constexpr int drops = 2000;
	for (auto gap : {faults_carrier_gap_ms, faults_unplug_gap_ms}) {
		const Spread s = spread_of([&](unsigned long long k) { return gap(r, 5, 1, k); }, drops);
		// A gap runs from half the period up to, but not including, one and a half periods: 500 to
		// 1499 ms for a period of 1000.
		EXPECT_GE(s.shortest, 500);
		EXPECT_LT(s.longest, 1500);
		EXPECT_LT(s.shortest, 550) << "the gaps are not spread";
		EXPECT_GT(s.longest, 1450) << "the gaps are not spread";
		// The mean of 2000 draws may stray by four of its own sigmas: 4 * 289 / sqrt(2000) is
		// about 26 ms.
		EXPECT_NEAR(s.mean, 1000, 4 * 289 / std::sqrt(drops));  // uniform: sigma 1000/sqrt(12)
	}
}

TEST(FaultModel, NoRateNoFault)
{
	for (unsigned long long at = 0; at < 10000; ++at) {
		const FaultHit h = faults_hit(FaultRates{}, 7, 0, at);
		EXPECT_FALSE(h.dropped || h.doubled || h.flip_mask != 0 || h.framed);
	}
}

TEST(FaultModel, FaultsAskedForNameTheirWayAndAddUp)
{
	// One object takes all the requests in turn, so the checks below also show that a later
	// request leaves alone what it does not name.
	Faults f{};
	ASSERT_TRUE(faults_parse("first:drop=0.25,dup=0.5", f));
	ASSERT_TRUE(faults_parse("second:flip=1", f));
	// With no way named, the rate goes to both ways. It replaces the 0.5 given to the first way
	// earlier and does not add to it.
	ASSERT_TRUE(faults_parse("dup=0.125", f));
	EXPECT_TRUE(f.on);
	EXPECT_EQ(f.ways[0].drop, 0.25);
	EXPECT_EQ(f.ways[0].flip, 0);
	EXPECT_EQ(f.ways[0].dup, 0.125);
	EXPECT_EQ(f.ways[1].drop, 0);
	EXPECT_EQ(f.ways[1].flip, 1);
	EXPECT_EQ(f.ways[1].dup, 0.125);
	ASSERT_TRUE(faults_parse("second:delay=20~5", f));
	EXPECT_EQ(f.ways[1].delay_ms, 20);
	EXPECT_EQ(f.ways[1].jitter_ms, 5);
	ASSERT_TRUE(faults_parse("second:frame=0.5,overrun,carrier=100/1000", f));
	EXPECT_EQ(f.ways[1].frame, 0.5);
	EXPECT_TRUE(f.ways[1].overrun);
	EXPECT_FALSE(f.ways[0].overrun);
	EXPECT_EQ(f.ways[1].carrier_ms, 100);
	EXPECT_EQ(f.ways[1].carrier_every_ms, 1000);
	ASSERT_TRUE(faults_parse("first:unplug=500/5000", f));
	EXPECT_EQ(f.ways[0].unplug_ms, 500);
	EXPECT_EQ(f.ways[0].unplug_every_ms, 5000);
	EXPECT_EQ(f.ways[1].unplug_every_ms, 0);
	// Covers missing and malformed values, unknown names, and numbers out of bounds, such as a
	// jitter above its delay in "delay=5~20" or an outage too long for its period in
	// "carrier=60/100".
	for (const char *bad : {"", "drop", "drop=", "drop=x", "drop=-0.1", "drop=1.5", "drop=nan", "first:", "both:drop=1",
				"drop=0.1,", "fram=0.1", "delay=x", "delay=5~20", "delay=10~", "delay=-1", "delay=60001",
				"overrun=1", "overruns", "carrier=5", "carrier=60/100", "carrier=0/100", "carrier=x/100",
				"carrier=10/", "carrier=10/100x", "carrier=1000/3600001", "unplug=5", "unplug=600/1000",
				"unplug=5/100", "unplug=10/"}) {
		// Each bad request works on a fresh copy, so none can affect the next. "drop=0.1," has a
		// good first part, yet the drop must still read 0.25: a request is taken whole or not at
		// all.
		Faults g = f;
		EXPECT_FALSE(faults_parse(bad, g)) << bad;
		EXPECT_EQ(g.ways[0].drop, 0.25) << bad << " changed the rates";
	}
}

// What each kind of fault does to 4,096 places of one way, as one string per kind.
std::vector<std::string> fates(unsigned long long seed, int way)
{
	std::vector<std::string> kinds(8);
	// A jitter as large as the delay spreads the holds over 0 to 200 ms, so that two different
	// streams are unlikely to agree by chance.
	FaultRates delay{};
	delay.delay_ms = 100;
	delay.jitter_ms = 100;
	FaultRates carrier{};
	carrier.carrier_every_ms = carrier.unplug_every_ms = 1000;
	for (unsigned long long at = 0; at < 4096; ++at) {
		kinds[0] += faults_hit(rates_of(0.5, 0, 0), seed, way, at).dropped ? '1' : '0';
		kinds[1] += faults_hit(rates_of(0, 0.5, 0), seed, way, at).flip_mask != 0 ? '1' : '0';
		// A flip rate of 1 makes each mask nonzero, which __builtin_ctz needs, as its result for 0
		// is undefined. The bit's number becomes a letter: bit 3 gives 'd'.
		kinds[2] += static_cast<char>('a' + __builtin_ctz(faults_hit(rates_of(0, 1, 0), seed, way, at).flip_mask));
		kinds[3] += faults_hit(rates_of(0, 0, 0.5), seed, way, at).doubled ? '1' : '0';
		kinds[4] += faults_hit(rates_of(0, 0, 0, 0.5), seed, way, at).framed ? '1' : '0';
		// The comma keeps neighbouring numbers apart; without it 1 then 12 would read the same as
		// 11 then 2.
		kinds[5] += std::to_string(faults_delay_ms(delay, seed, way, at)) + ",";
		kinds[6] += std::to_string(faults_carrier_gap_ms(carrier, seed, way, at)) + ",";
		kinds[7] += std::to_string(faults_unplug_gap_ms(carrier, seed, way, at)) + ",";
	}
	return kinds;
}

// Seeds a bit apart, and each way and kind of one seed, draw as if independently:
// no two of their fates are the same.
TEST(FaultSeed, EveryWayAndKindDrawsOnItsOwn)
{
	for (const unsigned long long s : {0ULL, 1ULL, 0x5eedULL, 0x8000000000000000ULL}) {
		// The set is new for each s because the groups overlap: 0 with bit 63 turned is
		// 0x8000000000000000, itself a later s, and its fates would rightly repeat.
		std::set<std::string> seen;
		size_t made = 0;
		// Neighbours that differ only in the top two bits or by one, which a weak mix of the seed
		// could let fall together.
		for (const unsigned long long seed : {s, s ^ (1ULL << 62), s ^ (1ULL << 63), s ^ (3ULL << 62), s + 1})
			for (int way = 0; way < 2; ++way)
				for (const std::string &fate : fates(seed, way)) {
					seen.insert(fate);
					++made;
				}
		// A set keeps equal strings once, so any shared fate makes it smaller than the 5 * 2 * 8 =
		// 80 strings made.
		EXPECT_EQ(seen.size(), made) << "seed " << s;
	}
}

} // namespace
