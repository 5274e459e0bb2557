// SPDX-License-Identifier: ISC
// Ends that every later client can use: after a client that locked its end
// and went, and while a client is away.
#include "clients.h"
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace wp {
namespace {

using wp::operator<<;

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
		Locker locker(ends[end]);
		ASSERT_TRUE(locker.locked()) << locker.why();
		EXPECT_EQ(open_error(ends[end]), EBUSY) << "a second client got in while the first held the lock";

		ASSERT_TRUE(locker.end(GetParam().signal));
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

// As a port is: the client after a crashed or careless one gets in at once, though
// it starts right after the other went.
TEST(LockOfADepartedClient, LetsTheNextClientInOnItsFirstTry)
{
	Relay relay;
	auto ends = relay.ends();
	const std::string open_once = "import os, sys\n"
				      "try:\n"
				      "    os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY))\n"
				      "    print('opened')\n"
				      "except OSError as e:\n"
				      "    print(e.strerror)\n";
	for (int round = 0; round < 20; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		Locker locker(ends[0]);
		ASSERT_TRUE(locker.locked()) << locker.why();
		ASSERT_TRUE(locker.end(round % 2 == 0 ? SIGKILL : SIGUSR1));
		const Outcome next = run({"python3", "-c", open_once, ends[0]});
		ASSERT_EQ(next.output, "opened\n");
	}
	EXPECT_EQ(relay.stderr_text(), "");
}

struct Siege {
	const char *name;
	const char *holders;  // see lock_siege.cpp
	const char *count;
};

class LockSiege : public testing::TestWithParam<Siege> {};

// An opener spins on the end all the while: it never gets past a living holder's
// lock, the relay keeps its own hold, and what waited for the end is all there.
TEST_P(LockSiege, LetsNoOpenPastALiveLockAndLosesNothing)
{
	Relay relay;
	auto ends = relay.ends();
	const std::string queued = every_byte() + every_byte() + every_byte() + every_byte();
	{
		Client other(ends[1]);
		other.send(queued);
	}
	const Outcome siege = run({client_script("lock_siege"), GetParam().holders, ends[0], GetParam().count});
	ASSERT_EQ(siege.status, 0) << siege.output;
	EXPECT_NE(siege.output.find("past=0 "), std::string::npos) << siege.output;
	EXPECT_NE(siege.output.find("left_refused=0"), std::string::npos) << siege.output;
	EXPECT_TRUE(wait_holds_open(relay.pid(), ends[0])) << "the relay lost its hold";
	Client after(ends[0]);
	EXPECT_EQ(after.receive(queued.size()) == queued, true) << "what was queued for the end changed";
	Client other(ends[1]);
	after.send("still carried");
	EXPECT_EQ(other.receive(13), "still carried");
	EXPECT_EQ(relay.stderr_text(), "");
}

const Siege sieges[] = {
	{"ThreeHundredDyingLockers", "dying", "300"},
	{"HolderWhoseEarlierOpensCloseOneByOne", "living", "10"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LockSiege, testing::ValuesIn(sieges), case_name<Siege>);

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
	Locker locker(ends[0], r.twice ? std::vector<std::string>{"twice"} : std::vector<std::string>{});
	ASSERT_TRUE(locker.locked()) << locker.why();
	if (r.close_just_before)
		relay.resume();
	auto close = [&](Close what) {
		if (what == Close::EarlierClient)
			earlier.reset();
		if (what == Close::LockersCopy) {
			kill(locker.process().pid(), SIGHUP);
			EXPECT_EQ(locker.process().line(), "closed the copy");
		}
		if (what == Close::Locker) {
			EXPECT_TRUE(locker.end(SIGKILL));
		}
	};
	close(r.first);
	// A close while the holders are still being learnt has the kernel count, with mode 0.
	EXPECT_TRUE(stays_refused(ends[0], milliseconds(500), EACCES)) << "another client got in while an open remained";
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
	Locker locker(ends[0]);
	ASSERT_TRUE(locker.locked()) << locker.why();
	ASSERT_TRUE(relay.stop());
	// Alternate kinds of close, which inotify cannot merge into one.
	const long queue = std::stol(read_file("/proc/sys/fs/inotify/max_queued_events"));
	for (long i = 0; i <= queue; ++i)
		close(open(ends[1].c_str(), (i % 2 == 0 ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK));
	ASSERT_TRUE(locker.end(SIGKILL));
	relay.resume();
	EXPECT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; })) << strerror(open_error(ends[0]));
}

// The other way has a chunk waiting on a reader that takes a byte every half second.
TEST(LockBehindATrickle, DeadLockersEndIsFreedAtOnce)
{
	Relay relay;
	auto ends = relay.ends();
	Process reader(trickle_reader(ends[1]));
	ASSERT_TRUE(wait_holds_open(reader.pid(), ends[1]));
	{
		Client a(ends[0]);
		fcntl(a.fd(), F_SETFL, O_NONBLOCK);
		const std::string block(64 * 1024, 'x');
		ASSERT_TRUE(wait_until([&] { return write(a.fd(), block.data(), block.size()) < 0 && errno == EAGAIN; }))
			<< "the first end never filled";
	}
	Locker locker(ends[0]);
	ASSERT_TRUE(locker.locked()) << locker.why();
	ASSERT_TRUE(locker.end(SIGKILL));
	EXPECT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; }))
		<< "still refused: " << strerror(open_error(ends[0]));
	EXPECT_EQ(relay.stderr_text(), "");
}

struct Short {
	const char *name;
	long nofile;
	bool lifts;  // else a warning at start says that locks stay
};

class LockShortOfDescriptors : public testing::TestWithParam<Short> {};

// What the watch needs is taken at start, so that a low limit shows there and never
// as a lock lifted under its holder; the look through /proc may go without.
TEST_P(LockShortOfDescriptors, KeepsTheLockWhileItsHolderLivesAndSaysSoAtStart)
{
	Launch launch;
	launch.nofile = GetParam().nofile;
	Relay relay(launch);
	auto ends = relay.ends();
	ASSERT_EQ(ends.size(), 2u) << relay.stderr_text();
	auto earlier = std::make_unique<Client>(ends[0]);
	Locker locker(ends[0]);
	ASSERT_TRUE(locker.locked()) << locker.why();
	earlier.reset();
	// Short of a descriptor for the look, the kernel is counted, with mode 0 a moment.
	EXPECT_TRUE(stays_refused(ends[0], milliseconds(500), EACCES)) << "lifted while its holder lived";
	ASSERT_TRUE(locker.end(SIGKILL));
	if (GetParam().lifts) {
		EXPECT_TRUE(wait_until([&] { return open_error(ends[0]) == 0; })) << strerror(open_error(ends[0]));
		EXPECT_EQ(relay.stderr_text(), "");
	} else {
		EXPECT_TRUE(stays_refused(ends[0], milliseconds(500), EACCES));
		const std::string warning = relay.stderr_text();
		EXPECT_NE(warning.find(": Too many open files; locks that departed clients leave will not be lifted\n"),
			  std::string::npos) << warning;
		EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
	}
}

const Short shorts[] = {
	{"NoRoomForTheWatch", 7, false},
	{"NoRoomToReadProc", 8, true},
	{"NoRoomForAProcess", 9, true},
	{"JustEnough", 10, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LockShortOfDescriptors, testing::ValuesIn(shorts), case_name<Short>);

// Every close of a locked end sends the relay through /proc; with many processes to
// look at, that must not hold up a byte.
TEST(LockChecksAmongManyProcesses, HoldUpNoPing)
{
	std::vector<std::unique_ptr<Process>> idle;
	for (int i = 0; i < 300; ++i)
		idle.push_back(std::make_unique<Process>(command("sleep", {"600"})));
	Relay relay;
	auto ends = relay.ends();
	// Started after the idle ones, so that every look goes through all of them first.
	Locker locker(ends[0], {"churn", "400"});
	ASSERT_TRUE(locker.locked()) << locker.why();
	Client b(ends[1]);
	std::vector<long> ms;
	for (int i = 0; i < 30; ++i) {
		const auto sent = Clock::now();
		b.send("ping");
		ASSERT_EQ(b.receive(4), "ping");
		ms.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count());
	}
	EXPECT_NE(open_error(ends[0]), 0) << "lifted while its holder lived";
	std::sort(ms.begin(), ms.end());
	EXPECT_LT(ms[ms.size() / 2], 100);
	EXPECT_LT(ms.back(), 1000);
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
	const long before = waits_woken(relay.pid());
	const double cpu_before = cpu_seconds(relay.pid());
	std::this_thread::sleep_for(milliseconds(2000));  // the span watched, not a wait for anything
	// The close and the bytes just sent may each wake it once or twice; a spin would
	// wait on nothing, and show as time on the processor.
	EXPECT_LE(waits_woken(relay.pid()) - before, 5);
	EXPECT_LT(cpu_seconds(relay.pid()) - cpu_before, 0.05);
	Client a(ends[0]);
	EXPECT_EQ(a.receive(10), "while away");
	a.send("back");
	EXPECT_EQ(b.receive(4), "back");
}

} // namespace
} // namespace wp
