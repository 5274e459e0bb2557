// SPDX-License-Identifier: ISC
// A device as an end, tapped live: with no hardware, the device is one end of
// an outer relay, whose trace says what the relay under test did to it, and
// whose other end is the board's.
#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <memory>
#include <string>

#include "clients.h"
#include "load.h"

namespace wp {
namespace {

// The outer relay: the device at X0, the board's end at X1.
std::unique_ptr<Relay> start_board_side(const std::string &dir)
{
	auto outer = std::make_unique<Relay>(with_args({"--trace=" + dir + "/outer", dir + "/X0", dir + "/X1"}));
	EXPECT_EQ(outer->announce(), announce_line(dir + "/X0", dir + "/X1"));
	return outer;
}

class DeviceTap : public testing::Test {
protected:
	std::string dir = temp_dir();
	std::string device = dir + "/X0";
	std::string board_end = dir + "/X1";
	std::string app_end = dir + "/app";
	std::unique_ptr<Relay> outer = start_board_side(dir);
	Relay tap{with_args({"--trace=" + dir + "/tap", "--device=" + device, app_end})};
	std::string line = tap.announce();

	bool traced(const std::string &file, const std::string &text)
	{
		return wait_until([&] { return read_file(dir + "/" + file).find(text) != std::string::npos; });
	}
};

TEST_F(DeviceTap, AnnouncesTheDeviceAndHoldsItAlone)
{
	EXPECT_EQ(line, announce_line(app_end, device));
	EXPECT_EQ(open_error(device), EBUSY);
	EXPECT_EQ(tap.stderr_text(), "");
}

// Each change reaches the device before the bytes sent after it: the outer
// relay reads its end's settings as each chunk crosses.
TEST_F(DeviceTap, TheApplicationsSettingsReachTheDeviceInOrder)
{
	Client app(app_end);
	Client board(board_end);
	set_speed(app.fd(), 57600, true);
	app.send("a");
	EXPECT_EQ(board.receive(1), "a");
	set_speed(app.fd(), 19200, false);
	app.send("b");
	EXPECT_EQ(board.receive(1), "b");
	ASSERT_TRUE(traced("outer", "first end set 19200 baud, 1 stop bit"));
	const std::string trace = read_file(dir + "/outer");
	const size_t slow = trace.find("first end set 57600 baud, 2 stop bits");
	ASSERT_NE(slow, std::string::npos) << trace;
	EXPECT_LT(slow, trace.find("first end set 19200 baud, 1 stop bit")) << trace;
	EXPECT_NE(read_file(dir + "/tap").find("second end's device set 57600 baud, 8 data bits, parity N, 2 stop bits"),
		  std::string::npos);
}

TEST_F(DeviceTap, CarriesAMebibyteEachWay)
{
	Duplex load(app_end, board_end, 1 << 20, std::chrono::seconds(60));
	EXPECT_EQ(load.finish(), "");
}

// A board that stops reading fills the way to it, and holds up only that way: its
// own bytes still reach the application, as on a cable.
TEST_F(DeviceTap, ABoardThatStopsReadingHoldsUpOnlyItsOwnWay)
{
	Client app(app_end);
	Client board(board_end);
	Pour pour(app_end, junk);
	ASSERT_TRUE(wait_until([&] {
		int waiting = 0;
		return ioctl(board.fd(), FIONREAD, &waiting) == 0 && waiting >= 1024;
	})) << "the pour never reached the board";
	for (int k = 0; k < 20; ++k) {
		board.send("ping");
		ASSERT_EQ(app.receive(4), "ping") << "round " << k;
	}
	EXPECT_GT(pour.stop(), 0u);
}

// Gone (its relay killed, as an adapter pulled): the application's end hangs up
// too. Back at the same path: the last settings are applied again, and the same
// link carries bytes again.
TEST_F(DeviceTap, HangsUpWithTheDeviceAndComesBackWithIt)
{
	Client app(app_end);
	set_speed(app.fd(), 38400, false);
	{
		Client board(board_end);
		app.send("x");
		EXPECT_EQ(board.receive(1), "x");
	}
	const auto pulled = Clock::now();
	kill(outer->pid(), SIGTERM);
	EXPECT_EQ(outer->wait_exit(), 128 + SIGTERM);
	struct pollfd hung {app.fd(), POLLIN, 0};
	ASSERT_EQ(poll(&hung, 1, 2000), 1);
	EXPECT_NE(hung.revents & POLLHUP, 0) << hung.revents;
	EXPECT_LT(since(pulled), 2.0);
	char c = 0;
	EXPECT_LE(read(app.fd(), &c, 1), 0);
	ASSERT_TRUE(traced("tap", "second end's device " + device + " is gone"));
	EXPECT_TRUE(traced("tap", "first end unplugged: the other end is gone"));
	const auto back = Clock::now();
	const size_t before = read_file(dir + "/outer").size();
	outer = start_board_side(dir);
	ASSERT_TRUE(traced("tap", "second end's device " + device + " is back"));
	ASSERT_TRUE(traced("tap", "first end plugged in again"));
	Client again(app_end);
	Client board(board_end);
	set_speed(again.fd(), 38400, false);
	EXPECT_EQ(ping_until_carried(again, board), "ping");
	EXPECT_LT(since(back), 5.0);
	EXPECT_TRUE(wait_until([&] { return read_file(dir + "/outer").find("first end set 38400 baud", before) != std::string::npos; }))
		<< read_file(dir + "/outer").substr(before);
}

// Paced at 9600 baud, 960 bytes take a second of wire: a command's tcdrain on its
// end waits for them, as a port's driver waits for its UART.
TEST(DevicePaced, ACommandsDrainWaitsForTheWire)
{
	const std::string dir = temp_dir();
	auto outer = start_board_side(dir);
	Client board(dir + "/X1");
	const std::string app = dir + "/app";
	Relay paced(with_args({"--pace", "--device=" + dir + "/X0", app, "--", "/usr/bin/python3", "-c",
			       "import os, termios, time, tty\n"
			       "fd = os.open('" + app + "', os.O_RDWR | os.O_NOCTTY)\n"
			       "tty.setraw(fd, termios.TCSANOW)\n"
			       "start = time.monotonic()\n"
			       "os.write(fd, bytes(960))\n"
			       "termios.tcdrain(fd)\n"
			       "print(int((time.monotonic() - start) * 1000))\n"}));
	EXPECT_EQ(paced.announce(), announce_line(app, dir + "/X0"));
	const std::string ms = paced.line();
	EXPECT_GE(atoi(ms.c_str()), 900) << ms << paced.stderr_text();
	EXPECT_EQ(board.receive(960), std::string(960, '\0'));
	EXPECT_EQ(paced.wait_exit(), 0) << paced.stderr_text();
}

// A pseudo-terminal forgets a client's data bits and parity, but the relay sees
// them asked under its command, and a real port keeps them.
TEST(DeviceCommand, TakesTheDataBitsAndParityTheApplicationAsked)
{
	const std::string dir = temp_dir();
	std::unique_ptr<Relay> outer = start_board_side(dir);
	Relay tap(with_args({"--trace=" + dir + "/tap", "--device=" + dir + "/X0", dir + "/app", "--", "/usr/bin/python3",
			     "-c", "import os, serial; serial.Serial(os.environ['WIREPAIR_FIRST'], 57600, 7, 'E').write(b'x')"}));
	EXPECT_EQ(tap.announce(), announce_line(dir + "/app", dir + "/X0"));
	EXPECT_EQ(tap.wait_exit(), 0) << tap.stderr_text();
	EXPECT_NE(read_file(dir + "/tap").find("second end's device set 57600 baud, 7 data bits, parity E, 1 stop bit"),
		  std::string::npos)
		<< read_file(dir + "/tap");
}

// A command's client that flushes its output drops what the device has not sent:
// the board side is stopped meanwhile, so that the device holds some 20 KiB and
// the relay a chunk for it. What is left is the board side's own read buffer.
TEST(DeviceCommand, AFlushDropsWhatTheDeviceHasNotSent)
{
	const std::string dir = temp_dir();
	std::unique_ptr<Relay> outer = start_board_side(dir);
	Client board(dir + "/X1");
	ASSERT_TRUE(outer->stop());
	Relay tap(with_args({"--trace=" + dir + "/tap", "--device=" + dir + "/X0", dir + "/app", "--", "/usr/bin/python3",
			     client_script("flushing_app.py")}));
	EXPECT_EQ(tap.announce(), announce_line(dir + "/app", dir + "/X0"));
	EXPECT_EQ(tap.wait_exit(), 0) << tap.stderr_text();
	outer->resume();
	const std::string got = board.receive_until("kept");
	ASSERT_EQ(got.substr(got.size() < 4 ? 0 : got.size() - 4), "kept") << got.size() << " bytes\n"
									 << read_file(dir + "/tap").substr(0, 3000);
	EXPECT_LT(got.size(), 8192u);
	EXPECT_NE(read_file(dir + "/tap").find("second end's device flushed its output"), std::string::npos);
}

// A byte the device received in error reaches the application as a port's error,
// as the application's own settings say. The outer relay's flip makes the error.
struct Erring {
	const char *name;
	tcflag_t checks;
	size_t size;    // what the application reads of the flipped A and the B after it
	bool marked;    // the flipped byte comes after PARMRK's marker
	bool kept;      // it comes at all
};

class DeviceErrors : public testing::TestWithParam<Erring> {};

TEST_P(DeviceErrors, ReachTheApplicationAsItsSettingsSay)
{
	const std::string dir = temp_dir();
	Relay outer(with_args({"--control=" + dir + "/control", dir + "/X0", dir + "/X1"}));
	ASSERT_EQ(outer.announce(), announce_line(dir + "/X0", dir + "/X1"));
	Relay tap(with_args({"--device=" + dir + "/X0", dir + "/app"}));
	ASSERT_EQ(tap.announce(), announce_line(dir + "/app", dir + "/X0"));
	Client app(dir + "/app");
	struct termios t {};
	ASSERT_EQ(tcgetattr(app.fd(), &t), 0);
	t.c_iflag |= GetParam().checks;
	ASSERT_EQ(tcsetattr(app.fd(), TCSANOW, &t), 0);
	Client board(dir + "/X1");
	Control control(dir + "/control");
	ASSERT_EQ(control.ask("flip second 1"), "ok");
	board.send("AB");
	const std::string got = app.receive(GetParam().size);
	ASSERT_EQ(got.size(), GetParam().size);
	const size_t at = GetParam().marked ? 2 : 0;
	EXPECT_EQ(got.substr(0, at), std::string("\377\0", at));
	if (GetParam().kept) {
		EXPECT_EQ(__builtin_popcount((got[at] ^ 'A') & 0xff), 1) << got;
	}
	EXPECT_EQ(got.back(), 'B');
	EXPECT_EQ(app.receive(1, std::chrono::milliseconds(100)), "");
}

const Erring errings[] = {
	{"Marked", INPCK | PARMRK, 4, true, true},
	{"Ignored", INPCK | IGNPAR, 1, false, false},
	{"Unchecked", 0, 2, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeviceErrors, testing::ValuesIn(errings),
			 [](const testing::TestParamInfo<Erring> &i) { return std::string(i.param.name); });

// Under the board side's command, as a port's driver would, the device's breaks
// are seen: each way a break lands between the bytes around it.
TEST(DeviceBreaks, LandInPlaceEachWay)
{
	const std::string dir = temp_dir();
	Relay outer(with_args({dir + "/X0", dir + "/X1", "--", "/usr/bin/python3", client_script("tapped_board.py"), program(),
			       dir + "/X0", dir + "/X1", dir + "/app", dir + "/control"}));
	ASSERT_EQ(outer.announce(), announce_line(dir + "/X0", dir + "/X1"));
	EXPECT_EQ(outer.line(), "app to board: b'\\x00B'") << outer.stderr_text();
	EXPECT_EQ(outer.line(), "board to app: b'C\\xff\\x00\\x00D\\xff\\xff'") << outer.stderr_text();
	EXPECT_EQ(outer.wait_exit(), 0) << outer.stderr_text();
}

// A real port's driver counts the bytes its receiver lost to overruns, which no
// marker shows: the tap learns them from the outer relay's answer to its
// TIOCGICOUNT, and says as many as the outer relay lost.
TEST(DeviceOverruns, AreCountedAsTheDevicesDriverCountsThem)
{
	const std::string dir = temp_dir();
	Relay outer(with_args({"--trace=" + dir + "/outer", "--pace", "--fault=second:overrun", dir + "/X0", dir + "/X1", "--",
			       "/usr/bin/python3", client_script("tapped_overrun.py"), program(), dir + "/X0", dir + "/X1",
			       dir + "/app", dir + "/tap"}));
	ASSERT_EQ(outer.announce(), announce_line(dir + "/X0", dir + "/X1"));
	const std::string said = outer.line();
	EXPECT_EQ(outer.wait_exit(), 0) << outer.stderr_text();
	long lost = 0;
	const std::string trace = read_file(dir + "/outer");
	const std::string overran = "first end overran: ";
	for (size_t at = trace.find(overran); at != std::string::npos; at = trace.find(overran, at + 1))
		lost += std::stol(trace.substr(at + overran.size()));
	ASSERT_GT(lost, 0) << trace.substr(0, 2000);
	EXPECT_EQ(said, "second end's device overran: " + std::to_string(lost) + " bytes lost");
}

// Served over RFC 2217 under the board side's command: a pyserial client sees the
// board's DTR as DSR and CD within 200 ms, the board its RTS as CTS, and its break
// lands between the bytes around it.
TEST(DeviceServed, GivesAnRfc2217ClientTheBoardsLinesAndItsBreaks)
{
	const std::string dir = temp_dir();
	Relay outer(with_args({dir + "/X0", dir + "/X1", "--", "/usr/bin/python3", client_script("tapped_lines.py"), program(),
			       dir + "/X0", dir + "/X1"}));
	ASSERT_EQ(outer.announce(), announce_line(dir + "/X0", dir + "/X1"));
	for (const char *seen : {"client sees dsr=1 cd=1", "client sees dsr=0 cd=0", "within 200 ms: True", "board sees cts=0",
				 "board sees cts=1", "board reads b'A\\x00B'"})
		EXPECT_EQ(outer.line(), seen) << outer.stderr_text();
	EXPECT_EQ(outer.wait_exit(), 0) << outer.stderr_text();
}

} // namespace
} // namespace wp
