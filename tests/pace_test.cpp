// SPDX-License-Identifier: ISC
// Wire time with --pace: each way as slow as its sender's line, no faster and
// not much slower, its pauses kept, each way on its own. Pacing is timing, so
// these tests time: with bounds that allow a loaded machine its late wake-ups.
#include "clients.h"
#include "load.h"
#include "probe.h"
#include "process.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <algorithm>
#include <thread>
#include <vector>

namespace wp {
namespace {

using wp::operator<<;

// One byte's wire time: a start bit, 8 data bits, the stop bits.
double byte_time(unsigned speed, bool two_stop_bits = false)
{
	return (two_stop_bits ? 11.0 : 10.0) / speed;
}

// When each of n bytes arrived, in seconds after `start`.
std::vector<double> arrivals(Client &to, size_t n, Clock::time_point start)
{
	std::vector<double> at;
	while (at.size() < n) {
		const std::string got = to.receive(1, patience);
		if (got.empty())
			break;
		at.push_back(since(start));
	}
	return at;
}

class Paced : public Pair {
protected:
	Paced() : Pair({"--pace"}) {}
};

struct Line {
	const char *name;
	unsigned speed;
	bool two_stop_bits;
	size_t bytes;
};

class PacedBlock : public Paced, public testing::WithParamInterface<Line> {};

TEST_P(PacedBlock, CrossesInItsWireTime)
{
	const Line &l = GetParam();
	ASSERT_NO_FATAL_FAILURE(set_speed(a.fd(), l.speed, l.two_stop_bits));
	ASSERT_NO_FATAL_FAILURE(set_speed(b.fd(), l.speed, l.two_stop_bits));
	const auto start = Clock::now();
	a.send(std::string(l.bytes, 'x'));
	EXPECT_EQ(b.receive(l.bytes).size(), l.bytes);
	const double took = since(start);
	const double wire = static_cast<double>(l.bytes) * byte_time(l.speed, l.two_stop_bits);
	EXPECT_GE(took, wire) << "faster than the line";
	EXPECT_LE(took, wire * 1.02 + 0.05) << "slower than the line";
	EXPECT_EQ(relay.stderr_text(), "");
}

// Each about half a second of wire time.
const Line lines[] = {
	{"At1200", 1200, false, 60},
	{"At9600", 9600, false, 480},
	{"At9600TwoStopBits", 9600, true, 436},
	{"At115200", 115200, false, 5760},
	{"AtCustom250000", 250000, false, 12500},
};

INSTANTIATE_TEST_SUITE_P(Cases, PacedBlock, testing::ValuesIn(lines), case_name<Line>);

// A Modbus RTU master: a request, a pause, the next request. Each byte reaches the
// slave no sooner than the line would carry it after it was sent, so the second
// frame is not pulled into the pause, and the first is done before it ends.
TEST_F(Paced, KeepsThePausesBetweenFrames)
{
	Client &master = a;
	Client &slave = b;
	const std::string request("\x01\x03\x00\x00\x00\x0a\xc5\xcd", 8);
	const auto start = Clock::now();
	std::vector<double> at;
	std::thread reader([&] { at = arrivals(slave, 16, start); });
	const double first_sent = since(start);
	master.send(request);
	std::this_thread::sleep_for(milliseconds(100));  // the master's pause, which the test makes
	const double second_sent = since(start);
	master.send(request);
	reader.join();
	ASSERT_EQ(at.size(), 16u);
	const double byte = byte_time(9600);
	for (size_t i = 0; i < 8; ++i) {
		EXPECT_GE(at[i], first_sent + static_cast<double>(i + 1) * byte) << "byte " << i << " came early";
		EXPECT_GE(at[8 + i], second_sent + static_cast<double>(i + 1) * byte) << "byte " << 8 + i << " came early";
	}
	EXPECT_LT(at[7], second_sent) << "the first frame ran into the pause";
}

TEST_F(Paced, TakesASpeedChangeFromTheNextByte)
{
	for (const unsigned speed : {1200u, 115200u}) {
		SCOPED_TRACE(speed);
		ASSERT_NO_FATAL_FAILURE(set_speed(a.fd(), speed));
		const size_t n = speed / 20;  // half a second
		const auto start = Clock::now();
		a.send(std::string(n, 'x'));
		EXPECT_EQ(b.receive(n).size(), n);
		const double wire = static_cast<double>(n) * byte_time(speed);
		EXPECT_GE(since(start), wire);
		EXPECT_LE(since(start), wire * 1.02 + 0.05);
	}
}

// One way paced at 1200 for seconds; the other at 115200, then unpaced by any
// pause of the first, carries pings as fast as its own line does.
TEST_F(Paced, HoldsUpNeitherWayForTheOther)
{
	ASSERT_NO_FATAL_FAILURE(set_speed(a.fd(), 1200));
	ASSERT_NO_FATAL_FAILURE(set_speed(b.fd(), 115200));
	a.send(std::string(600, 'x'));  // five seconds on the wire
	std::vector<double> ms;
	for (int i = 0; i < 20; ++i) {
		const auto sent = Clock::now();
		b.send("ping");
		EXPECT_EQ(a.receive(4), "ping");
		ms.push_back(since(sent) * 1000);
	}
	std::sort(ms.begin(), ms.end());
	EXPECT_LT(ms[ms.size() / 2], 100) << "the slow way held up the fast one";
	EXPECT_EQ(b.receive(600).size(), 600u);
}

// A receiver under PARMRK that stops reading holds the paced way at what its line
// discipline takes in: the relay tries again on its clock, without spinning, and
// loses nothing.
TEST_F(Paced, WaitsOnAMarkingReceiverThatStopsReadingWithoutSpinning)
{
	ASSERT_NO_FATAL_FAILURE(set_speed(a.fd(), 921600));
	ASSERT_NO_FATAL_FAILURE(set_speed(b.fd(), 921600));
	struct termios t {};
	ASSERT_EQ(tcgetattr(b.fd(), &t), 0);
	t.c_iflag |= PARMRK;
	ASSERT_EQ(tcsetattr(b.fd(), TCSANOW, &t), 0);
	a.send(std::string(8192, 'x'));
	ASSERT_TRUE(wait_until([&] {
		int waiting = 0;
		return ioctl(b.fd(), FIONREAD, &waiting) == 0 && waiting >= 2048;
	}));
	const double before = cpu_seconds(relay.pid());
	std::this_thread::sleep_for(milliseconds(1000));  // the span watched, not a wait for anything
	EXPECT_LT(cpu_seconds(relay.pid()) - before, 0.05);
	EXPECT_EQ(b.receive(8192), std::string(8192, 'x'));
}

// Once per change, naming both speeds: on a cable every byte would be garbled.
TEST_F(Paced, SaysOnceWhenTheSpeedsDiffer)
{
	ASSERT_NO_FATAL_FAILURE(set_speed(a.fd(), 115200));
	for (int i = 0; i < 3; ++i) {
		a.send("x");
		EXPECT_EQ(b.receive(1), "x");
	}
	ASSERT_NO_FATAL_FAILURE(set_speed(b.fd(), 115200));
	b.send("y");
	EXPECT_EQ(a.receive(1), "y");
	ASSERT_NO_FATAL_FAILURE(set_speed(b.fd(), 19200));
	b.send("z");
	EXPECT_EQ(a.receive(1), "z");
	EXPECT_EQ(relay.stderr_text(), "Speeds differ: first end 115200 baud, second end 9600 baud\n"
				       "Speeds differ: first end 115200 baud, second end 19200 baud\n");
}

// Both options at once keep what the relay promises without them: a quiet pair
// does not wake it, and every byte arrives, in order, each way.
TEST(TracedAndPaced, StaysQuietWhenIdleAndLosesNothing)
{
	const std::string dir = temp_dir();
	const std::string a = dir + "/a";
	const std::string b = dir + "/b";
	Relay relay(with_args({"--trace=" + dir + "/trace", "--pace", a, b}));
	ASSERT_EQ(relay.announce(), announce_line(a, b));
	{
		Client first(a);
		Client second(b);
		ASSERT_NO_FATAL_FAILURE(set_speed(first.fd(), 4000000));
		ASSERT_NO_FATAL_FAILURE(set_speed(second.fd(), 4000000));
		first.send("x");
		EXPECT_EQ(second.receive(1), "x");
		std::this_thread::sleep_for(milliseconds(200));  // the opens and the byte settle
		const long before = wakeups(relay.pid());
		std::this_thread::sleep_for(milliseconds(2000));  // the span watched, not a wait for anything
		EXPECT_LE(wakeups(relay.pid()) - before, 1);
	}
	Duplex both(a, b, 256 * 1024, patience);  // 0.65 s each way at 4 Mbaud
	EXPECT_EQ(both.finish(), "");
	EXPECT_EQ(relay.stderr_text(), "");
}

using Unpaced = Pair;

TEST_F(Unpaced, CarriesABlockFasterThanItsLine)
{
	const auto start = Clock::now();
	a.send(std::string(960, 'x'));  // a second at 9600
	EXPECT_EQ(b.receive(960).size(), 960u);
	EXPECT_LT(since(start), 0.5);
	EXPECT_EQ(relay.stderr_text(), "");
}

} // namespace
} // namespace wp
