// Bytes between two clients: unchanged, in order, both ways, while clients
// come and go and while one of them stops reading.
#include "harness.h"

#include <algorithm>

namespace wp {
namespace {

class Relaying : public testing::TestWithParam<Build> {
protected:
	Relay relay{GetParam(), {}};
	std::vector<std::string> ends = relay.ends();
};

TEST_P(Relaying, EveryByteValueArrivesUnchangedBothWays)
{
	Client a(ends[0]);
	Client b(ends[1]);
	const std::string all = every_byte();
	a.send(all);
	EXPECT_EQ(b.receive(all.size()), all);
	b.send(all);
	EXPECT_EQ(a.receive(all.size()), all);
}

TEST_P(Relaying, MegabytesBothWaysAtOnceArriveWholeAndInOrder)
{
	Duplex duplex(ends[0], ends[1], 8 << 20, milliseconds(120000));
	EXPECT_EQ(duplex.finish(), "");
	EXPECT_EQ(relay.stderr_text(), "");
}

TEST_P(Relaying, ClientThatClosesAndReopensCarriesOn)
{
	Client b(ends[1]);
	for (int opening = 0; opening < 3; ++opening) {
		SCOPED_TRACE(testing::Message() << "opening " << opening);
		Client a(ends[0]);
		std::string word = "hello " + std::to_string(opening);
		a.send(word);
		EXPECT_EQ(b.receive(word.size()), word);
		b.send(word);
		EXPECT_EQ(a.receive(word.size()), word);
	}
	EXPECT_EQ(relay.wait_exit(milliseconds(0)), -1);
	EXPECT_EQ(relay.stderr_text(), "") << "a closed client is no failure";
}

// One client never reads while the other pours bytes at it.
TEST_P(Relaying, FullEndNeitherSpinsNorHoldsUpTheOtherWay)
{
	Client a(ends[0]);
	Client b(ends[1]);
	Pour pour(ends[0], [](size_t) { return std::string(4096, 'x'); });
	relay.wait_stderr("Write error, br=");
	const double cpu_before = relay.cpu_seconds();
	const auto before = Clock::now();

	b.send("the other way");
	EXPECT_EQ(a.receive(13), "the other way");
	// Each failed write costs at least a second of waiting and half a second of pause.
	const std::string errors = relay.wait_stderr_lines(4);
	const double cpu = relay.cpu_seconds() - cpu_before;
	const double wall = std::chrono::duration<double>(Clock::now() - before).count();
	pour.stop();

	EXPECT_GE(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
	EXPECT_LT(cpu / wall, 0.2) << cpu << " s of CPU in " << wall << " s";
}

INSTANTIATE_TEST_SUITE_P(Builds, Relaying, testing::ValuesIn(builds()), build_name);

} // namespace
} // namespace wp
