// SPDX-License-Identifier: ISC
// Ends that every later client can use: after a client that locked its end
// and went, and while a client is away.
#include "clients.h"
#include "process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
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

// Open refused with EBUSY for the whole span; a refused open is no close to be told of.
bool stays_refused(const std::string &path, milliseconds span)
{
	const auto end = Clock::now() + span;
	while (Clock::now() < end) {
		if (open_error(path) != EBUSY)
			return false;
		std::this_thread::sleep_for(milliseconds(10));
	}
	return true;
}

Launch locker_of(const std::string &end, bool twice = false)
{
	Launch lock = command("python3", {client_script("lock_end.py"), end});
	if (twice)
		lock.args.emplace_back("twice");
	return lock;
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
		Process locker(locker_of(ends[end]));
		ASSERT_EQ(locker.line(), "locked") << locker.stderr_text();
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

enum class Close { EarlierClient, LockersCopy, Locker, Nothing };

struct Remaining {
	const char *name;
	bool earlier_client;        // a client opened the end before it was locked
	bool twice;                 // the locker holds the end open twice
	bool close_just_before;     // a client closes the end just before the lock, told late
	Close first;                // goes while another open remains: the lock stays
	Close last;                 // the last open goes: the lock is lifted
};

class LockUntilLastClose : public testing::TestWithParam<Remaining> {};

TEST_P(LockUntilLastClose, StaysWhileAnyOpenRemainsAndGoesWithTheLast)
{
	const Remaining &r = GetParam();
	Relay relay;
	auto ends = relay.ends();
	std::unique_ptr<Client> earlier(r.earlier_client ? new Client(ends[0]) : nullptr);
	if (r.close_just_before) {
		ASSERT_TRUE(relay.stop());
		Client{ends[0]};
	}
	Process locker(locker_of(ends[0], r.twice));
	ASSERT_EQ(locker.line(), "locked") << locker.stderr_text();
	if (r.close_just_before)
		relay.resume();
	auto close = [&](Close what) {
		if (what == Close::EarlierClient)
			earlier.reset();
		if (what == Close::LockersCopy) {
			kill(locker.pid(), SIGHUP);
			EXPECT_EQ(locker.line(), "closed the copy");
		}
		if (what == Close::Locker) {
			kill(locker.pid(), SIGKILL);
			EXPECT_NE(locker.wait_exit(), -1);
		}
	};
	close(r.first);
	EXPECT_TRUE(stays_refused(ends[0], milliseconds(500))) << "another client got in while an open remained";
	close(r.last);
	ASSERT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; })) << strerror(open_error(ends[0]));
	Client next(ends[0]);
	Client other(ends[1]);
	next.send("after the lock");
	EXPECT_EQ(other.receive(14), "after the lock");
	EXPECT_EQ(relay.stderr_text(), "");
}

const Remaining remaining[] = {
	{"EarlierClientCloses", true, false, false, Close::EarlierClient, Close::Locker},
	{"LockerClosesOneOfTwoCopies", false, true, false, Close::LockersCopy, Close::Locker},
	{"LockerDiesBeforeAnEarlierClient", true, false, false, Close::Locker, Close::EarlierClient},
	{"CloseJustBeforeTheLockIsToldLate", false, false, true, Close::Nothing, Close::Locker},
};

INSTANTIATE_TEST_SUITE_P(Cases, LockUntilLastClose, testing::ValuesIn(remaining), case_name<Remaining>);

// Closes that come faster than the relay reads them overflow inotify's queue, and the
// dead locker's close is among those dropped: the overflow must send it to look anyway.
TEST(LockAfterOverflow, DeadLockersEndIsFreedThoughItsCloseWasDropped)
{
	Relay relay;
	auto ends = relay.ends();
	Process locker(locker_of(ends[0]));
	ASSERT_EQ(locker.line(), "locked") << locker.stderr_text();
	ASSERT_TRUE(relay.stop());
	// Alternate kinds of close, which inotify cannot merge into one.
	const long queue = std::stol(read_file("/proc/sys/fs/inotify/max_queued_events"));
	for (long i = 0; i <= queue; ++i)
		close(open(ends[1].c_str(), (i % 2 == 0 ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK));
	kill(locker.pid(), SIGKILL);
	ASSERT_NE(locker.wait_exit(), -1);
	relay.resume();
	EXPECT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; })) << strerror(open_error(ends[0]));
}

// The other way has a chunk waiting on a reader that takes a byte every half second.
TEST(LockBehindATrickle, DeadLockersEndIsFreedAtOnce)
{
	Relay relay;
	auto ends = relay.ends();
	Process reader(command("sh", {"-c", "while :; do dd bs=1 count=1 status=none; sleep 0.5; done <\"$0\" >/dev/null", ends[1]}));
	ASSERT_TRUE(wait_holds_open(reader.pid(), ends[1]));
	{
		Client a(ends[0]);
		fcntl(a.fd(), F_SETFL, O_NONBLOCK);
		const std::string block(64 * 1024, 'x');
		ASSERT_TRUE(wait_until([&] { return write(a.fd(), block.data(), block.size()) < 0 && errno == EAGAIN; }))
			<< "the first end never filled";
	}
	Process locker(locker_of(ends[0]));
	ASSERT_EQ(locker.line(), "locked") << locker.stderr_text();
	kill(locker.pid(), SIGKILL);
	ASSERT_NE(locker.wait_exit(), -1);
	EXPECT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; }, milliseconds(300)))
		<< "still refused: " << strerror(open_error(ends[0]));
	EXPECT_EQ(relay.stderr_text(), "");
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
