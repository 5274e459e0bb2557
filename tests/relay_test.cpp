// SPDX-License-Identifier: ISC
// Bytes between two clients: unchanged, in order, both ways, while clients
// come and go.
#include "clients.h"
#include "load.h"
#include "process.h"

namespace wp {
namespace {

// Sends bytes through a running relay and checks that they come out at the other end as sent, in
// both directions, in bulk and across reopenings. The fixture starts one relay per test and takes
// the paths of its ends from the announce line.
class Relaying : public testing::Test {
protected:
	Relay relay;
	// Must stay below relay: members are initialised in order, and this reads the relay's output.
	std::vector<std::string> ends = relay.ends();
};

using Bytes = Pair;

TEST_F(Bytes, OfEveryValueArriveUnchangedBothWays)
{
	ASSERT_EQ(line, announce_line(first, second));
	const std::string all = every_byte();
	a.send(all);
	EXPECT_EQ(b.receive(all.size()), all);
	b.send(all);
	EXPECT_EQ(a.receive(all.size()), all);
}

TEST_F(Relaying, MegabytesBothWaysAtOnceArriveWholeAndInOrder)
{
	Duplex duplex(ends[0], ends[1], 8 << 20, milliseconds(120000));
	EXPECT_EQ(duplex.finish(), "");
	EXPECT_EQ(relay.stderr_text(), "");
}

TEST_F(Relaying, ClientThatClosesAndReopensCarriesOn)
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
	// With no time to wait, this only asks whether the relay has ended; -1 means it still runs.
	EXPECT_EQ(relay.wait_exit(milliseconds(0)), -1);
	EXPECT_EQ(relay.stderr_text(), "") << "a closed client is no failure";
}

} // namespace
} // namespace wp
