// SPDX-License-Identifier: ISC
// A gigabyte each way at once, every byte checked, in memory that does not grow;
// and the breaks, many times over.
#include "clients.h"
#include "load.h"
#include "process.h"

#include <tuple>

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

using SoakCell = std::tuple<bool, const char *, const char *>;

std::string soak_cell_name(const testing::TestParamInfo<SoakCell> &cell)
{
	std::string name = std::string(std::get<0>(cell.param) ? "Paced" : "Unpaced") + "_" + std::get<1>(cell.param) +
			   "_" + std::get<2>(cell.param);
	for (char &c : name)
		c = c == '-' ? '_' : c;
	return name;
}

const auto requests = testing::Values("TCSBRK", "TCSBRKP", "TIOCSBRK-TIOCCBRK");

using LateCell = std::tuple<bool, const char *>;

class SoakedLateReaders : public testing::TestWithParam<LateCell> {};

// Late readers under PARMRK and PARMRK|ISTRIP behind more than their line discipline
// holds, 200 rounds each, with two busy loops beside each of the four cells, which
// ctest runs at once: eight in all.
TEST_P(SoakedLateReaders, GetEveryBreakInItsPlaceUnderLoad)
{
	const auto [paced, mode] = GetParam();
	const BusyLoops load(2);
	EXPECT_EQ(break_rounds(paced, 200,
			       {"--requests", "TCSBRK", "--modes", mode, "--sizes", "20000,60000", "--readers", "late"}),
		  "ok");
}

INSTANTIATE_TEST_SUITE_P(Soak, SoakedLateReaders,
			 testing::Combine(testing::Bool(), testing::Values("PARMRK", "PARMRK-ISTRIP")),
			 [](const testing::TestParamInfo<LateCell> &cell) {
				 std::string name = std::string(std::get<0>(cell.param) ? "Paced" : "Unpaced") + "_" +
						    std::get<1>(cell.param);
				 for (char &c : name)
					 c = c == '-' ? '_' : c;
				 return name;
			 });

class SoakedBreaks : public testing::TestWithParam<SoakCell> {};

// Each cell of the break table twenty times over.
TEST_P(SoakedBreaks, KeepTheirPlaceTwentyTimesOver)
{
	const auto [paced, request, mode] = GetParam();
	EXPECT_EQ(break_rounds(paced, 20, {"--requests", request, "--modes", mode}), "ok");
}

INSTANTIATE_TEST_SUITE_P(Soak, SoakedBreaks,
			 testing::Combine(testing::Bool(), requests,
					  testing::Values("PARMRK", "PARMRK-ISTRIP", "IGNBRK", "none")),
			 soak_cell_name);

} // namespace
} // namespace wp
