// SPDX-License-Identifier: ISC
// Ends that every later client can use: after a client that locked its end
// and went, and while a client is away.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace wp {
namespace {

// The errno of an ordinary user's open, 0 if it opened.
int open_error(const std::string &path)
{
	int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

struct Ending {
	const char *name;
	int signal;  // what the locking client is sent: see clients/lock_end.py
};

class Lock : public testing::TestWithParam<Ending> {};

TEST_P(Lock, HoldsWhileItsClientLivesAndIsLiftedWhenItGoes)
{
	Relay relay;
	auto ends = relay.ends();
	for (size_t end = 0; end < 2; ++end) {
		SCOPED_TRACE(ends[end]);
		Launch lock;
		lock.program = "/usr/bin/python3";
		lock.args = {client_script("lock_end.py"), ends[end]};
		Relay locker(lock);
		ASSERT_EQ(locker.announce(), "locked") << locker.stderr_text();
		EXPECT_EQ(open_error(ends[end]), EBUSY) << "a second client got in while the first held the lock";

		kill(locker.pid(), GetParam().signal);
		ASSERT_NE(locker.wait_exit(), -1);
		// The relay lifts the lock once it learns of the close, which a quick client may beat.
		ASSERT_TRUE(wait_until([&] { return open_error(ends[end]) == 0; })) << strerror(open_error(ends[end]));
		Client next(ends[end]);
		Client other(ends[1 - end]);
		next.send("after the lock");
		EXPECT_EQ(other.receive(14), "after the lock");
		other.send("and back");
		EXPECT_EQ(next.receive(8), "and back");
	}
	EXPECT_EQ(relay.stderr_text(), "");
}

const Ending endings[] = {
	{"ClosesCleanly", SIGTERM},
	{"IsKilled", SIGKILL},
	{"ExitsWithoutClosing", SIGUSR1},
};

INSTANTIATE_TEST_SUITE_P(Cases, Lock, testing::ValuesIn(endings), case_name<Ending>);

long wakeups(pid_t pid)
{
	return status_field(pid, "voluntary_ctxt_switches") + status_field(pid, "nonvoluntary_ctxt_switches");
}

// A relay that paused on an end with no client would wake ten times a second.
TEST(Away, ClientAwayCostsNoWakeupsAndFindsWhatWasSentMeanwhile)
{
	Relay relay;
	auto ends = relay.ends();
	Client b(ends[1]);
	{
		Client a(ends[0]);
		a.send("before");
		EXPECT_EQ(b.receive(6), "before");
	}
	b.send("while away");
	const long before = wakeups(relay.pid());
	std::this_thread::sleep_for(milliseconds(2000));  // the span watched, not a wait for anything
	// The close and the bytes just sent may each wake it once or twice.
	EXPECT_LE(wakeups(relay.pid()) - before, 5);
	Client a(ends[0]);
	EXPECT_EQ(a.receive(10), "while away");
	a.send("back");
	EXPECT_EQ(b.receive(4), "back");
}

} // namespace
} // namespace wp
