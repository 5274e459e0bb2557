// SPDX-License-Identifier: ISC
// A bad line: the faults a seed makes fall on the same bytes whatever the sender's
// blocks, as the fault model says; the control socket's faults fall exactly where
// it is told; a bad fault, seed or command is refused.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clients.h"
#include "../src/faults.h"

namespace wp {
namespace {

constexpr unsigned long long seed = 2217;
constexpr size_t stream_bytes = 100000;
const FaultRates rates = [] {
	FaultRates r{};
	r.drop = r.flip = r.dup = 0.01;
	return r;
}();

std::string stream()
{
	std::string bytes(stream_bytes, '\0');
	for (size_t k = 0; k < bytes.size(); ++k)
		bytes[k] = static_cast<char>((k * 7919) >> 3);
	return bytes;
}

// What the model says the reader gets for the first end's stream.
std::string delivered(const std::string &sent)
{
	std::string out;
	for (size_t k = 0; k < sent.size(); ++k) {
		const FaultHit hit = faults_hit(rates, seed, 0, k);
		const char now = static_cast<char>(sent[k] ^ static_cast<char>(hit.flip_mask));
		if (!hit.dropped)
			out.append(hit.doubled ? 2 : 1, now);
	}
	return out;
}

// The trace's fault events without their times.
std::string fault_events(const std::string &trace)
{
	std::string events;
	size_t at = 0;
	while ((at = trace.find(" * first end byte ", at)) != std::string::npos) {
		const size_t end = trace.find('\n', at);
		events += trace.substr(at, end - at) + "\n";
		at = end;
	}
	return events;
}

struct Delivery {
	std::string read;
	std::string events;
};

// The stream sent from the first end in blocks of `block` bytes, read at the second.
Delivery run_with_blocks(size_t block)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--trace=" + dir + "/trace", "--seed=" + std::to_string(seed),
			       "--fault=first:drop=0.01,flip=0.01,dup=0.01", dir + "/a", dir + "/b"}));
	relay.announce();
	Client a(dir + "/a");
	Client b(dir + "/b");
	const std::string sent = stream();
	std::string read;
	std::thread reader([&] { read = b.receive(delivered(sent).size()); });
	for (size_t at = 0; at < sent.size(); at += block)
		a.send(sent.substr(at, block));
	reader.join();
	b.send("x");  // by the clean way: the stream's last records went out before it
	EXPECT_EQ(a.receive(1), "x");
	EXPECT_EQ(relay.stderr_text(), "");
	return {read, fault_events(read_file(dir + "/trace"))};
}

TEST(BadLine, ASeedPutsTheSameFaultsOnTheSameBytesWhateverTheBlocks)
{
	const std::string want = delivered(stream());
	ASSERT_NE(want, stream()) << "no fault at these rates";
	const Delivery whole = run_with_blocks(1024);
	const Delivery bits = run_with_blocks(7);
	EXPECT_TRUE(whole.read == want) << whole.read.size() << " bytes of " << want.size();
	EXPECT_TRUE(bits.read == want) << bits.read.size() << " bytes of " << want.size();
	EXPECT_EQ(whole.events, bits.events);
	EXPECT_NE(whole.events.find("dropped"), std::string::npos);
	EXPECT_NE(whole.events.find("flipped"), std::string::npos);
	EXPECT_NE(whole.events.find("doubled"), std::string::npos);
}

// Every byte the first end sends is lost; the other way, named by no fault, is clean.
class BadFirstWay : public Pair {
protected:
	BadFirstWay() : Pair({"--seed=1", "--fault=first:drop=1"}) {}
};

TEST_F(BadFirstWay, LeavesTheWayItDoesNotNameWhole)
{
	std::string read;
	std::thread reader([&] { read = a.receive(stream_bytes); });
	b.send(stream());
	reader.join();
	EXPECT_TRUE(read == stream()) << read.size() << " bytes of " << stream_bytes;
}

TEST(BadLine, WithoutASeedSaysTheOneItChose)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--trace=" + dir + "/trace", "--fault=first:drop=0.5", dir + "/a", dir + "/b"}));
	relay.announce();
	const std::string said = relay.wait_stderr_lines(1);
	ASSERT_EQ(said.rfind("Fault seed: ", 0), 0u) << said;
	const std::string number = said.substr(12, said.size() - 13);
	EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << said;
	Client a(dir + "/a");
	Client b(dir + "/b");
	b.send("y");  // the trace goes out after a pass that carries something
	EXPECT_EQ(a.receive(1), "y");
	EXPECT_TRUE(wait_until([&] { return read_file(dir + "/trace").find("* fault seed " + number + "\n") != std::string::npos; }))
		<< read_file(dir + "/trace");
}

class BadLineOnDemand : public Pair {
protected:
	BadLineOnDemand() : Pair({"--seed=5", "--control=" + control_path(), "--trace=" + trace_path()}) {}
	static std::string control_path()
	{
		static const std::string dir = temp_dir();
		return dir + "/control";
	}
	static std::string trace_path()
	{
		return control_path() + ".trace";
	}
	Control control{control_path()};
};

TEST_F(BadLineOnDemand, DropsAndFlipsExactlyTheNextBytesItIsTold)
{
	struct stat st {};
	ASSERT_EQ(stat(control_path().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_EQ(control.ask("drop first 3"), "ok");
	a.send("abcdef");
	EXPECT_EQ(b.receive(3), "def");
	EXPECT_EQ(control.ask("flip second 1"), "ok");
	b.send("AB");
	const std::string got = a.receive(2);
	ASSERT_EQ(got.size(), 2u);
	const unsigned diff = static_cast<unsigned char>(got[0] ^ 'A');
	EXPECT_TRUE(diff != 0 && (diff & (diff - 1)) == 0) << "not one bit: " << got;
	EXPECT_EQ(got[1], 'B');
}

// A break on demand comes between the bytes sent around it, as the receiver's
// settings make one: here a NUL.
TEST_F(BadLineOnDemand, SendsABreakInItsPlace)
{
	a.send("ab");
	EXPECT_EQ(b.receive(2), "ab");
	EXPECT_EQ(control.ask("break first 250"), "ok");
	EXPECT_EQ(b.receive(1), std::string(1, '\0'));
	a.send("cd");
	EXPECT_EQ(b.receive(2), "cd");
}

// "held" from a waits while the other way carries `pings` pings, then comes whole.
// What is held comes no sooner than min_ms after it was sent.
void expect_held_while_the_other_way_goes(Client &a, Client &b, int pings, const char *moved, long min_ms = 0)
{
	const auto sent = std::chrono::steady_clock::now();
	a.send("held");
	for (int k = 0; k < pings; ++k) {
		b.send("ping");
		EXPECT_EQ(a.receive(4), "ping");
	}
	struct pollfd p = {b.fd(), POLLIN, 0};
	EXPECT_EQ(poll(&p, 1, 0), 0) << moved;
	EXPECT_EQ(b.receive(4, std::chrono::seconds(30)), "held");
	EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count(),
		  min_ms);
}

// A client that writes many lines before it reads gets an answer to each, in turn.
TEST_F(BadLineOnDemand, AnswersEveryLineOfOneWrite)
{
	std::string lines;
	for (int k = 0; k < 10000; ++k)
		lines += k % 2 == 0 ? "clear\n" : "drop third 1\n";
	const std::vector<std::string> got = control.ask_many(lines, 10000);
	ASSERT_EQ(got.size(), 10000u);
	for (size_t k = 0; k < got.size(); ++k)
		ASSERT_EQ(got[k].rfind(k % 2 == 0 ? "ok" : "error: ", 0), 0u) << k << ": " << got[k];
}

// A stall on top of a delay adds to it; clear ends a stall, and the delay goes on.
TEST_F(BadLineOnDemand, StallAddsToADelayAndClearEndsIt)
{
	EXPECT_EQ(control.ask("fault first delay=1500"), "ok");
	const auto sent = std::chrono::steady_clock::now();
	a.send("held");
	EXPECT_TRUE(wait_until([&] { return read_file(trace_path()).find("delayed 1500 ms") != std::string::npos; }));
	EXPECT_EQ(control.ask("stall first 1500"), "ok");
	EXPECT_EQ(b.receive(4, std::chrono::seconds(30)), "held");
	EXPECT_GE(since(sent), 3.0) << "the stall took the delay's place";
	EXPECT_EQ(control.ask("stall second 1000000000"), "ok");
	b.send("back");
	EXPECT_EQ(control.ask("clear"), "ok");
	EXPECT_EQ(a.receive(4), "back") << "clear left the stall on";
}

// A break on demand holds the line as long as it is asked to: what follows waits.
TEST_F(BadLineOnDemand, BreakHoldsTheLineItsLength)
{
	const auto asked = std::chrono::steady_clock::now();
	EXPECT_EQ(control.ask("break first 1500"), "ok");
	a.send("after");
	EXPECT_EQ(b.receive(6, std::chrono::seconds(30)), std::string(1, '\0') + "after");
	EXPECT_GE(since(asked), 1.5);
	EXPECT_TRUE(wait_until([&] { return read_file(trace_path()).find("first end sends a break of 1500 ms") != std::string::npos; }));
}

// Bytes sent at once after the answer come after the break's marker, every time.
TEST_F(BadLineOnDemand, BreakComesBeforeWhatIsSentAfterItsAnswer)
{
	struct termios t {};
	ASSERT_EQ(tcgetattr(b.fd(), &t), 0);
	t.c_iflag |= PARMRK;
	ASSERT_EQ(tcsetattr(b.fd(), TCSANOW, &t), 0);
	for (int round = 0; round < 20; ++round) {
		ASSERT_EQ(control.ask("break first 1"), "ok");
		a.send("after");
		ASSERT_EQ(b.receive(8), std::string("\377\0\0after", 8)) << "round " << round;
	}
}

// A stalled way loses nothing, and the other keeps going meanwhile.
TEST_F(BadLineOnDemand, StallHoldsOneWayWhileTheOtherGoesOn)
{
	EXPECT_EQ(control.ask("stall first 5000"), "ok");
	expect_held_while_the_other_way_goes(a, b, 10, "the stalled way moved while the other went on");
}

// Unplugged, an end hangs up as a pulled adapter does (SIGHUP to the session whose
// terminal it is, end of file, POLLHUP), and comes back at its link after the time
// asked, with what was sent to it meanwhile.
TEST_F(BadLineOnDemand, UnplugHangsTheEndUpAndBringsItBackAtItsLink)
{
	Process leader(command("/usr/bin/python3", {client_script("unplugged.py"), first, second}));
	ASSERT_EQ(leader.line(), "ready");
	EXPECT_EQ(control.ask("unplug first 500"), "ok");
	const std::string seen = leader.line();
	EXPECT_EQ(seen.rfind("hup eof pollhup meanwhile ", 0), 0u) << seen << leader.stderr_text();
	EXPECT_GE(atoi(seen.substr(seen.rfind(' ') + 1).c_str()), 5) << seen;
	EXPECT_EQ(leader.wait_exit(), 0) << leader.stderr_text();
	EXPECT_TRUE(wait_until([&] { return read_file(trace_path()).find("first end plugged in again: /dev/pts/") != std::string::npos; }));
	EXPECT_EQ(control.ask("unplug second 0"), "ok");
	EXPECT_TRUE(wait_until([&] { return read_file(trace_path()).find("second end plugged in again") != std::string::npos; }));
}

// No pseudo-terminal to be had when the time is up (the machine's ran out): the
// end stays unplugged, its link as it was, and is plugged in once one can be had.
TEST(BadLineControl, UnplugWaitsForAPseudoTerminalToBeHad)
{
	const std::string dir = temp_dir();
	Launch launch = with_fault("ptys=2");
	launch.args = {"--seed=1", "--trace=" + dir + "/trace", "--control=" + dir + "/control", dir + "/a", dir + "/b"};
	Relay relay(launch);
	relay.announce();
	Client b(dir + "/b");
	Control control(dir + "/control");
	EXPECT_EQ(control.ask("unplug first 100"), "ok");
	b.send("meanwhile");
	EXPECT_TRUE(wait_until([&] { return read_file(dir + "/trace").find("first end plugged in again") != std::string::npos; }));
	EXPECT_EQ(relay.stderr_text().find("posix_openpt"), 0u) << relay.stderr_text();
	Client a(dir + "/a");
	EXPECT_EQ(a.receive(9), "meanwhile");
	a.send("back");
	EXPECT_EQ(b.receive(4), "back");
}

TEST_F(BadLineOnDemand, RefusesAMalformedLineAndChangesNothing)
{
	using namespace std::string_literals;
	const std::vector<std::string> malformed = {
		"drop first", "drop first x", "drop third 3", "burn first 3", "drop first 3 4", "fault first drop=2",
		"fault first frame=2", std::string(300, 'x'), "drop first 1\0garbage"s, "fault first drop=1\0"s,
		"clear\0x"s, "drop first +1", "drop first \t1", "drop first 1 ", " drop first 1", "drop  first 1",
		"drop first 99999999999999999999", "drop first 1000000001", "fault first drop=+1", "fault first drop= 1",
		"fault first drop=0x1", "fault first drop=nan", "fault first drop=1e", "fault first carrier=1/100",
		"unplug first", "unplug third 5", "unplug first -1"};
	for (const std::string &command : malformed)
		EXPECT_EQ(control.ask(command).rfind("error: ", 0), 0u) << command;
	EXPECT_EQ(control.ask("fault first overrun"), "error: not a fault without --pace: overrun");
	EXPECT_EQ(control.ask("fault first carrier=100/400"), "error: not a fault without a command: carrier");
	a.send("abc");
	EXPECT_EQ(b.receive(3), "abc");
	EXPECT_EQ(control.ask("fault first drop=1"), "ok");
	EXPECT_EQ(control.ask("clear"), "ok");
	a.send("def");
	EXPECT_EQ(b.receive(3), "def");
}

// The socket goes with the relay when it is told to end, even at once after its
// announce line, as when its command ends; the trace says why it ended.
TEST(BadLineControl, SocketGoesWithTheRelay)
{
	const std::string dir = temp_dir();
	for (int round = 0; round < 10; ++round) {
		const bool command = round == 0;
		const std::string trace = dir + "/trace" + std::to_string(round);
		std::vector<std::string> args{"--seed=1", "--control=" + dir + "/control", "--trace=" + trace, dir + "/a",
					      dir + "/b"};
		if (command)
			args.insert(args.end(), {"--", "/bin/true"});
		Relay relay(with_args(args));
		relay.announce();
		if (!command)
			kill(relay.pid(), SIGTERM);
		EXPECT_EQ(relay.wait_exit(), command ? 0 : 128 + SIGTERM);
		struct stat st {};
		EXPECT_NE(lstat((dir + "/control").c_str(), &st), 0) << (command ? "after the command" : "after SIGTERM");
		if (!command) {
			EXPECT_NE(read_file(trace).find(" * ended by signal 15\n"), std::string::npos) << read_file(trace);
		}
	}
}

TEST(BadLineControl, APathThatCannotBeMadeIsAFailure)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--control=" + dir + "/none/control", dir + "/a", dir + "/b"}));
	EXPECT_EQ(relay.wait_exit(), 1);
	EXPECT_EQ(relay.stderr_text(), "Cannot listen on " + dir + "/none/control: No such file or directory\n");
	struct stat st {};
	EXPECT_NE(lstat((dir + "/a").c_str(), &st), 0);
}

class DelayedFirstWay : public Pair {
protected:
	DelayedFirstWay() : Pair({"--seed=1", "--fault=first:delay=3000"}) {}
};

// A delayed chunk waits its time and comes whole; the other way does not wait.
TEST_F(DelayedFirstWay, HoldsEachChunkItsDelay)
{
	expect_held_while_the_other_way_goes(a, b, 1, "the delayed chunk came with the other way's", 3000);
}

// Unplugged on a seed's clock: the receiving end hangs up again and again, each
// time back at its link, and the other end is left alone.
TEST(BadLine, UnplugsTheReceivingEndAboutAsOftenAsAsked)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--seed=3", "--trace=" + dir + "/trace", "--fault=first:unplug=100/400", dir + "/a", dir + "/b"}));
	relay.announce();
	Client a(dir + "/a");
	const auto start = Clock::now();
	{
		Client b(dir + "/b");
		struct pollfd hung {b.fd(), POLLIN, 0};
		ASSERT_EQ(poll(&hung, 1, remaining_ms(start + patience)), 1);
		EXPECT_NE(hung.revents & POLLHUP, 0) << hung.revents;
	}
	const auto plugged_in = [&] {
		const std::string trace = read_file(dir + "/trace");
		size_t n = 0;
		for (size_t at = trace.find("second end plugged in again"); at != std::string::npos;
		     at = trace.find("second end plugged in again", at + 1))
			++n;
		return n;
	};
	EXPECT_TRUE(wait_until([&] { return plugged_in() >= 3; })) << read_file(dir + "/trace");
	EXPECT_LT(since(start), 10.0) << "about every 400 ms";
	const std::string trace = read_file(dir + "/trace");
	EXPECT_NE(trace.find("second end unplugged for 100 ms"), std::string::npos) << trace;
	EXPECT_EQ(trace.find("first end unplugged"), std::string::npos) << trace;
}

// A Modbus master and slave of pymodbus's over a paced, noisy line: the master tries
// again each request whose reply had a bad CRC or never came, and gets every one.
TEST(BadLine, AModbusMasterGetsEveryReplyThroughNoise)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--pace", "--seed=4", "--fault=flip=0.002", "--trace=" + dir + "/trace", dir + "/a",
			       dir + "/b", "--", "/usr/bin/python3", client_script("modbus_pair.py"), "60", "19200"}));
	ASSERT_NE(relay.announce(), "");
	ASSERT_EQ(relay.wait_exit(std::chrono::minutes(5)), 0);
	const std::string said = relay.stdout_rest();
	ASSERT_EQ(said.rfind("ok 60 retried ", 0), 0u) << said << relay.stderr_text();
	EXPECT_GT(std::stoi(said.substr(14)), 0) << "no request failed: the noise missed";
	const std::string trace = read_file(dir + "/trace");
	EXPECT_NE(trace.find(" flipped: "), std::string::npos);
}


} // namespace
} // namespace wp
