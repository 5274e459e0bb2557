// SPDX-License-Identifier: ISC
// Breaks in their place, whatever is queued ahead and behind and however late the
// reader: the table of breaks.py, a cell per request and marker, under a command.
#include "clients.h"
#include "process.h"

#include <tuple>

namespace wp {
namespace {

using BreakCell = std::tuple<bool, const char *, const char *>;
class Breaks : public testing::TestWithParam<BreakCell> {};

// Every request for a break under every kind of marker, each a cell of its own: text
// and random bytes, eager and late readers, with nothing, a little and more than the
// ends hold ahead and behind. See breaks.py.
TEST_P(Breaks, KeepTheirPlaceAndTheirMarkerWhateverIsQueued)
{
	const auto [paced, request, mode] = GetParam();
	EXPECT_EQ(break_rounds(paced, 1, {"--requests", request, "--modes", mode}), "ok");
}

INSTANTIATE_TEST_SUITE_P(Cases, Breaks,
			 testing::Combine(testing::Bool(), testing::Values("TCSBRK", "TCSBRKP", "TIOCSBRK-TIOCCBRK"),
					  testing::Values("PARMRK", "PARMRK-ISTRIP", "IGNBRK", "none")),
			 [](const testing::TestParamInfo<BreakCell> &cell) {
				 std::string name = std::string(std::get<0>(cell.param) ? "Paced" : "Unpaced") + "_" +
						    std::get<1>(cell.param) + "_" + std::get<2>(cell.param);
				 for (char &c : name)
					 c = c == '-' ? '_' : c;
				 return name;
			 });

// A receiver's own changes to its settings outlast the markers placed meanwhile.
TEST(Breaks, LeaveAReceiversOwnSettingsChangesAlone)
{
	EXPECT_EQ(break_rounds(false, 1, {"--changing", "180"}), "ok");
}

} // namespace
} // namespace wp
