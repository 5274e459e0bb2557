// SPDX-License-Identifier: ISC
// A gigabyte each way at once, every byte checked, in memory that does not grow;
// and the breaks, many times over.
#include "clients.h"
#include "load.h"
#include "process.h"

namespace wp {
namespace {

TEST(Soak, GigabyteEachWayArrivesWholeInFixedMemory)
{
	constexpr size_t gigabyte = size_t{1} << 30;
	Relay relay;
	auto ends = relay.ends();
	Duplex duplex(ends[0], ends[1], gigabyte, std::chrono::minutes(15));
	ASSERT_TRUE(wait_until([&] { return duplex.arrived() >= (1 << 20); }));
	const long anon_after_first_megabyte = status_field(relay.pid(), "RssAnon");
	const long rss_after_first_megabyte = status_field(relay.pid(), "VmRSS");
	EXPECT_EQ(duplex.finish(), "");
	EXPECT_EQ(status_field(relay.pid(), "RssAnon"), anon_after_first_megabyte) << "kB of heap and stack";
	// A libc routine first called later, at the first full end, maps its code
	// in 64 kB steps; that is no growth of the relay's own memory.
	EXPECT_LE(status_field(relay.pid(), "VmRSS"), rss_after_first_megabyte + 128) << "kB";
	EXPECT_EQ(relay.stderr_text(), "");
}

class SoakedBreaks : public testing::TestWithParam<bool> {};

// Late readers under PARMRK behind more than their line discipline holds, 200 rounds
// with eight busy loops beside them; and the whole table twenty times over.
TEST_P(SoakedBreaks, KeepTheirPlaceBehindLateReadersUnderLoad)
{
	const BusyLoops load(8);
	EXPECT_EQ(break_rounds(GetParam(), 200,
			       {"--modes", "PARMRK,PARMRK-ISTRIP", "--sizes", "20000,60000", "--readers", "late"}),
		  "ok");
}

TEST_P(SoakedBreaks, KeepTheirPlaceTwentyTimesOver)
{
	EXPECT_EQ(break_rounds(GetParam(), 20, {}), "ok");
}

INSTANTIATE_TEST_SUITE_P(Soak, SoakedBreaks, testing::Values(false, true),
			 [](const testing::TestParamInfo<bool> &paced) { return paced.param ? "Paced" : "Unpaced"; });

} // namespace
} // namespace wp
