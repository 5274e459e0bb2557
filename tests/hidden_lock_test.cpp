// SPDX-License-Identifier: ISC
// Locks whose holders the relay cannot look into. Their cases run alone: a hidden
// process keeps every lock of its user on that it may hold, other tests' too.
#include "clients.h"
#include "process.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace wp {
namespace {

struct Hammer {
	const char *name;
	const char *openers;
};

class LockOfAHiddenHolder : public testing::TestWithParam<Hammer> {};

// The holder has made itself undumpable, so /proc hides its descriptors, and it closes
// one of its many opens every 20 ms while openers spin: none gets in, and every one
// refused is refused as busy. Then the lock goes with it.
TEST_P(LockOfAHiddenHolder, LetsNoOpenInAndRefusesEachAsBusy)
{
	Relay relay;
	auto ends = relay.ends();
	const Outcome hammer = run({client_script("lock_siege"), "hammer", ends[0], GetParam().openers, "3", "undumpable"});
	ASSERT_EQ(hammer.status, 0) << hammer.output;
	EXPECT_NE(hammer.output.find("in=0 "), std::string::npos) << hammer.output;
	EXPECT_NE(hammer.output.find(" other=0\n"), std::string::npos) << hammer.output;
	EXPECT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; })) << strerror(open_error(ends[0]));
	EXPECT_EQ(relay.stderr_text(), "");
}

const Hammer hammers[] = {
	{"OneOpener", "1"},
	{"FourOpeners", "4"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LockOfAHiddenHolder, testing::ValuesIn(hammers), case_name<Hammer>);

// The lock holds through another client's close while its holder lives, and goes
// with it, with nothing to say: when /proc hides the holder's descriptors (the
// relay waits for the hidden process to end), and when /proc cannot be read at all
// (the kernel's count alone decides, with the device node's mode 0 for a moment).
struct Unseen {
	const char *name;
	std::string fault;                 // preloaded into the relay, when not empty
	std::vector<std::string> locker;  // how the locker runs
	int also_refused;                  // the errno of an open made in that moment
};

class LockOfAnUnseenHolder : public testing::TestWithParam<Unseen> {};

TEST_P(LockOfAnUnseenHolder, SurvivesAnotherClientsCloseAndGoesWithIt)
{
	Relay relay(GetParam().fault.empty() ? Launch{} : with_fault(GetParam().fault));
	auto ends = relay.ends();
	auto earlier = std::make_unique<Client>(ends[0]);
	Locker locker(ends[0], GetParam().locker);
	ASSERT_TRUE(locker.locked()) << locker.why();
	earlier.reset();
	EXPECT_TRUE(stays_refused(ends[0], milliseconds(500), GetParam().also_refused)) << "lifted while its holder lived";
	ASSERT_TRUE(locker.end(SIGKILL));
	EXPECT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; })) << strerror(open_error(ends[0]));
	EXPECT_EQ(relay.stderr_text(), "");
}

const Unseen unseen[] = {
	{"HiddenFromProc", "", {"hidden"}, EBUSY},
	{"ProcUnreadable", "no-proc-fds", {}, EACCES},
	{"ProcUnreadableAndModeNotGivenBack", "no-proc-fds no-mode-back", {}, EACCES},
};

INSTANTIATE_TEST_SUITE_P(Cases, LockOfAnUnseenHolder, testing::ValuesIn(unseen), case_name<Unseen>);

} // namespace
} // namespace wp
