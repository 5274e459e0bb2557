// SPDX-License-Identifier: ISC
// What a bad line does to the clients of a command as a UART would show it: a byte
// hit by noise is a parity error to a reader that checks parity, a badly framed one a
// framing error, what a paced reader has no room for is lost to an overrun, and each
// is counted where TIOCGICOUNT reads; a carrier drops, and lines change on demand.
#include <csignal>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "clients.h"

namespace wp {
namespace {

using wp::operator<<;

// What clients/error_reader.py said: the bytes before "END", and its counts.
struct Read {
	std::string bytes;
	std::string counts;  // "FRAME OVERRUN PARITY BRK", or "-"
};

Read parse_read(const std::string &line)
{
	Read r;
	if (line.rfind("read ", 0) != 0)
		return {"", "not read: " + line};
	const size_t space = line.find(' ', 5);
	const std::string hex = line.substr(5, space - 5);
	for (size_t k = 0; k + 1 < hex.size(); k += 2)
		r.bytes += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
	r.counts = space == std::string::npos ? "" : line.substr(space + 1);
	return r;
}

std::vector<std::string> reader_words(const std::string &end, const std::string &parity,
				      const std::vector<std::string> &flags)
{
	std::vector<std::string> words{"/usr/bin/python3", client_script("error_reader.py"), end, parity};
	words.insert(words.end(), flags.begin(), flags.end());
	return words;
}

struct Marked {
	const char *name;
	const char *fault;  // the control command for the next byte: "flip" or "frame"
	const char *parity;
	std::vector<std::string> flags;
	bool under_command;
	std::string want;     // what reads before "Z"; X: 'a' with one bit flipped
	const char *counts;   // as the reader said them
};

class ErrorMarks : public testing::TestWithParam<Marked> {};

// 'a' takes the fault and 'Z' comes after it whole.
TEST_P(ErrorMarks, ComeAsTheReadersSettingsMakeThem)
{
	const Marked &c = GetParam();
	const std::string dir = temp_dir();
	const std::string second = dir + "/second";
	std::vector<std::string> args{"--seed=3", "--control=" + dir + "/control", dir + "/first", second};
	if (c.under_command) {
		args.emplace_back("--");
		for (const std::string &word : reader_words(second, c.parity, c.flags))
			args.push_back(word);
	}
	Relay relay(with_args(args));
	ASSERT_NE(relay.announce(), "");
	std::unique_ptr<Process> outside;
	if (!c.under_command) {
		const std::vector<std::string> words = reader_words(second, c.parity, c.flags);
		outside = std::make_unique<Process>(command(words[0], {words.begin() + 1, words.end()}));
	}
	Process &reader = c.under_command ? relay : *outside;
	ASSERT_EQ(reader.line(), "ready") << relay.stderr_text();
	Control control(dir + "/control");
	Client a(dir + "/first");
	EXPECT_EQ(control.ask(std::string(c.fault) + " first 1"), "ok");
	a.send("aZEND");
	const Read r = parse_read(reader.line());
	EXPECT_EQ(r.counts, c.counts);
	const size_t x = c.want.find('X');
	ASSERT_EQ(r.bytes.size(), c.want.size() + 1) << r.counts;
	EXPECT_EQ(r.bytes.back(), 'Z');
	for (size_t k = 0; k < c.want.size(); ++k)
		EXPECT_TRUE(k == x || r.bytes[k] == c.want[k]) << "byte " << k;
	if (x != std::string::npos) {
		const unsigned diff = static_cast<unsigned char>(r.bytes[x] ^ 'a');
		EXPECT_TRUE(diff != 0 && (diff & (diff - 1)) == 0) << "not 'a' with one bit flipped";
	}
}

const std::string mark("\377\0", 2);
const std::string nul(1, '\0');

const Marked marked[] = {
	{"ParityUnderParmrk", "flip", "E", {"INPCK", "PARMRK"}, true, mark + "X", "0 0 1 0"},
	{"ParityAsANul", "flip", "E", {"INPCK"}, true, nul, "0 0 1 0"},
	{"ParityIgnored", "flip", "E", {"INPCK", "IGNPAR"}, true, "", "0 0 1 0"},
	{"ParityUnchecked", "flip", "E", {}, true, "X", "0 0 1 0"},
	{"NoParityNoError", "flip", "N", {"INPCK", "PARMRK"}, true, "X", "0 0 0 0"},
	{"ParityByInpckAloneOutsideACommand", "flip", "N", {"INPCK", "PARMRK"}, false, mark + "X", "-"},
	{"FrameUnderParmrk", "frame", "N", {"INPCK", "PARMRK"}, true, mark + nul, "1 0 0 0"},
	{"FrameAsANul", "frame", "N", {"INPCK"}, true, nul, "1 0 0 0"},
	{"FrameIgnored", "frame", "E", {"INPCK", "IGNPAR"}, true, "", "1 0 0 0"},
	{"FrameUnchecked", "frame", "N", {}, true, nul, "1 0 0 0"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ErrorMarks, testing::ValuesIn(marked), case_name<Marked>);

// A reader that stops loses what its end has no room for, as a UART overruns;
// what it does get is what the relay had room for, and the trace and TIOCGICOUNT
// count the rest.
TEST(Overrun, LosesWhatAStoppedReaderHasNoRoomForAndCountsIt)
{
	constexpr size_t sent = 60000;
	const std::string dir = temp_dir();
	std::vector<std::string> args{"--pace", "--fault=first:overrun", "--trace=" + dir + "/trace", dir + "/first",
				      dir + "/second", "--"};
	for (const std::string &word : reader_words(dir + "/second", "N", {"--hold", dir + "/go"}))
		args.push_back(word);
	Relay relay(with_args(args));
	ASSERT_NE(relay.announce(), "");
	ASSERT_EQ(relay.line(), "ready") << relay.stderr_text();
	Client a(dir + "/first");
	set_speed(a.fd(), 460800);
	std::string bytes(sent, '\0');
	for (size_t k = 0; k < sent; ++k)
		bytes[k] = static_cast<char>('a' + k % 26);
	a.send(bytes);
	EXPECT_TRUE(wait_until([&] { return read_file(dir + "/trace").find(" overran: ") != std::string::npos; }));
	ASSERT_TRUE(write_file(dir + "/go", ""));
	a.send("END");
	const Read r = parse_read(relay.line());
	EXPECT_EQ(relay.wait_exit(), 0);
	const std::string trace = read_file(dir + "/trace");
	size_t traced = 0;
	for (size_t at = 0; (at = trace.find("* second end overran: ", at)) != std::string::npos; ++at)
		traced += std::stoul(trace.substr(at + 22));
	const size_t lost = sent - r.bytes.size();
	EXPECT_GT(lost, 0u);
	EXPECT_EQ(r.counts, "0 " + std::to_string(lost) + " 0 0");
	EXPECT_EQ(traced, lost);
	EXPECT_EQ(r.bytes.substr(0, 4000), bytes.substr(0, 4000)) << "what the end had room for is not whole";
}

Launch watching(const std::string &dir, const std::vector<std::string> &options, int changes)
{
	std::vector<std::string> args = options;
	for (const std::string &word : {dir + "/first", dir + "/second", std::string("--"), std::string("/usr/bin/python3"),
					client_script("lines_watch.py"), dir + "/second", std::to_string(changes)})
		args.push_back(word);
	return with_args(args);
}

// Lines set on demand reach the other end as its client's own would.
TEST(LinesOnDemand, ReachTheOtherEndAsTheClientsOwnWould)
{
	const std::string dir = temp_dir();
	Relay relay(watching(dir, {"--control=" + dir + "/control"}, 3));
	ASSERT_NE(relay.announce(), "");
	ASSERT_EQ(relay.line(), "ready dsr=0 cd=0 cts=0") << relay.stderr_text();
	Client a(dir + "/first");
	EXPECT_EQ(relay.line().substr(0, 17), "dsr=1 cd=1 cts=1 ");
	Control control(dir + "/control");
	EXPECT_EQ(control.ask("lines first dtr=0"), "ok");
	EXPECT_EQ(relay.line().substr(0, 17), "dsr=0 cd=0 cts=1 ");
	for (const char *bad : {"lines first", "lines first dtr=2", "lines first cts=1", "lines third dtr=1"})
		EXPECT_EQ(control.ask(bad).rfind("error: ", 0), 0u) << bad;
	EXPECT_EQ(control.ask("lines first rts=0 dtr=1"), "ok");
	EXPECT_EQ(relay.line().substr(0, 17), "dsr=1 cd=1 cts=0 ");
	EXPECT_EQ(relay.line(), "dcd 3");
}

// A command's client that cleared CLOCAL is hung up when its carrier drops, as
// n_tty hangs up a port: SIGHUP to its session, end of file; whatever drops it.
struct CarrierDrop {
	const char *name;
	std::vector<std::string> options;
	const char *ask;  // of the control socket, once the client watches; null: none
};

class CarrierLost : public testing::TestWithParam<CarrierDrop> {};

TEST_P(CarrierLost, HangsUpAClientThatWatchesIt)
{
	const std::string dir = temp_dir();
	std::vector<std::string> args = GetParam().options;
	for (const std::string &word : {"--trace=" + dir + "/trace", "--control=" + dir + "/control", dir + "/first",
					dir + "/second", std::string("--"), std::string("/usr/bin/python3"),
					client_script("carrier_watcher.py"), dir + "/first"})
		args.push_back(word);
	Relay relay(with_args(args));
	ASSERT_NE(relay.announce(), "");
	Client b(dir + "/second");  // its DTR is the first end's carrier
	ASSERT_EQ(relay.line(), "watching") << relay.stderr_text();
	if (GetParam().ask != nullptr) {
		Control control(dir + "/control");
		EXPECT_EQ(control.ask(GetParam().ask), "ok");
	}
	EXPECT_EQ(relay.line(), "hup eof") << relay.stderr_text();
	EXPECT_TRUE(wait_until([&] {
		return read_file(dir + "/trace").find("first end hung up: its carrier dropped") != std::string::npos;
	}));
}

const CarrierDrop carrier_drops[] = {
	{"ByTheControlSocket", {}, "lines second dtr=0"},
	{"ByAFault", {"--seed=1", "--fault=second:carrier=100/400"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Drops, CarrierLost, testing::ValuesIn(carrier_drops), case_name<CarrierDrop>);

TEST(LinesOnDemand, NeedACommand)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--control=" + dir + "/control", dir + "/first", dir + "/second"}));
	ASSERT_NE(relay.announce(), "");
	Control control(dir + "/control");
	EXPECT_EQ(control.ask("lines first dtr=0"), "error: no modem lines: they are served to a command");
}

// A network end's lines are its peer's to set: asked of the control socket, refused.
TEST(LinesOnDemand, AreRefusedForANetworkEnd)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--seed=1", "--control=" + dir + "/control", "--serve=tcp://:0", dir + "/first", "--",
			       "/bin/sleep", "60"}));
	ASSERT_NE(relay.announce(), "");
	Control control(dir + "/control");
	EXPECT_EQ(control.ask("lines second dtr=0"), "error: no modem lines to set on a network end: its peer sets them");
	EXPECT_EQ(control.ask("lines first dtr=0"), "ok");
	kill(relay.pid(), SIGTERM);  // passed on to the command, which ends with it
	EXPECT_EQ(relay.wait_exit(), 128 + SIGTERM);
}

// The receiving end's CD drops for its time, again and again, whatever its other
// lines do; TIOCGICOUNT counts each change its client saw.
TEST(Carrier, DropsTheReceivingEndsCdForItsTime)
{
	const std::string dir = temp_dir();
	Relay relay(watching(dir, {"--seed=9", "--trace=" + dir + "/trace", "--fault=first:carrier=150/400"}, 6));
	ASSERT_NE(relay.announce(), "");
	std::string was = relay.line();
	ASSERT_EQ(was.rfind("ready ", 0), 0u) << relay.stderr_text();
	was = was.substr(6, 16);
	Client a(dir + "/first");
	int cd_changes = 0;
	int drops = 0;
	for (int k = 0; k < 6; ++k) {
		const std::string now = relay.line();
		ASSERT_EQ(now.rfind("dsr=1 cd=", 0), 0u) << now;
		EXPECT_EQ(now.substr(10, 6), " cts=1") << now;
		if (now[9] != was[9])
			++cd_changes;
		if (now[9] == '1' && was[9] == '0' && k > 0) {
			++drops;
			EXPECT_GE(std::stoi(now.substr(now.find("after ") + 6)), 100) << "the carrier came back early";
		}
		was = now;
	}
	EXPECT_GE(drops, 1);
	EXPECT_EQ(relay.line(), "dcd " + std::to_string(cd_changes));
	EXPECT_NE(read_file(dir + "/trace").find("* second end carrier off for 150 ms\n"), std::string::npos);
}

} // namespace
} // namespace wp
