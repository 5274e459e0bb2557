// SPDX-License-Identifier: ISC
// A network end: served to pyserial's socket:// clients one at a time, two relays
// joined over TCP, a caller that calls again, a port reached over RFC 2217 through
// another relay, pyserial's server and ser2net, and the URLs and addresses refused.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "clients.h"

namespace wp {
namespace {

using wp::operator<<;

// "(first) <=> (tcp://127.0.0.1:P)": the URL.
std::string url_in(const std::string &announce)
{
	const size_t at = announce.find("<=> (");
	return at == std::string::npos || announce.back() != ')' ? "" : announce.substr(at + 5, announce.size() - at - 6);
}

Outcome peer(const std::vector<std::string> &words)
{
	std::vector<std::string> argv{"/usr/bin/python3", client_script("net_peer.py")};
	argv.insert(argv.end(), words.begin(), words.end());
	return run(argv, std::chrono::seconds(60));
}

TEST(NetServe, CarriesEveryByteToOneClientAtATime)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--serve=tcp://:0", dir + "/a"}));
	const std::string url = url_in(relay.announce());
	ASSERT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
	EXPECT_EQ(peer({"serve", url, dir + "/a"}).output, "ok\n");
	EXPECT_EQ(relay.stderr_text(), "");
}

TEST(NetJoined, TwoRelaysCarryAMegabyteEachWay)
{
	const std::string dir = temp_dir();
	Relay server(with_args({"--serve=tcp://127.0.0.1:0", dir + "/a"}));
	const std::string url = url_in(server.announce());
	Relay caller(with_args({"--connect=" + url, dir + "/b"}));
	EXPECT_EQ(caller.announce(), announce_line(dir + "/b", url));
	EXPECT_EQ(peer({"joined", dir + "/a", dir + "/b"}).output, "ok\n");
}

// The caller's bytes wait while its server is away, and reach the next one.
TEST(NetJoined, CallerCallsAgainWhenItsServerComesBack)
{
	const std::string dir = temp_dir();
	auto server = std::make_unique<Relay>(with_args({"--serve=tcp://127.0.0.1:0", dir + "/a"}));
	const std::string url = url_in(server->announce());
	Relay caller(with_args({"--connect=" + url, dir + "/b"}));
	caller.announce();
	kill(server->pid(), SIGTERM);
	server->wait_exit();
	const std::string address = url.substr(6);
	const std::string lost = caller.wait_stderr_lines(1);  // closed, or reset
	EXPECT_EQ(lost.rfind("Connection to " + address + " lost: ", 0), 0u) << lost;
	EXPECT_NE(lost.find("; calling again\n"), std::string::npos) << lost;
	Client b(dir + "/b");
	b.send("waited");
	Relay again(with_args({"--serve=" + url, dir + "/a2"}));
	again.announce();
	Client a(dir + "/a2");
	EXPECT_EQ(a.receive(6), "waited");
	EXPECT_NE(caller.wait_stderr_lines(2).find("Connected to " + address + " again\n"), std::string::npos);
}

// A server that takes each call and closes it at once is called ever less often:
// over 5 s, 0.1 s doubling gives 6 calls, where a pause that went back to 0.1 s
// after each would give 50.
TEST(NetJoined, CallerBacksOffFromAServerThatClosesAtOnce)
{
	const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof addr;
	ASSERT_EQ(bind(server, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
	ASSERT_EQ(listen(server, 16), 0);
	ASSERT_EQ(getsockname(server, reinterpret_cast<struct sockaddr *>(&addr), &len), 0);
	const std::string dir = temp_dir();
	Relay relay(with_args({"--connect=tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), dir + "/a"}));
	int calls = 0;
	const auto until = Clock::now() + std::chrono::seconds(5);
	while (Clock::now() < until) {
		struct pollfd p = {server, POLLIN, 0};
		if (poll(&p, 1, 100) == 1) {
			close(accept(server, nullptr, nullptr));
			++calls;
		}
	}
	close(server);
	EXPECT_GE(calls, 3);
	EXPECT_LE(calls, 12) << "the pause did not double";
}

// A strict pyserial RFC 2217 client, with no ign_set_control, run as the command.
TEST(NetRfc2217, ServesAStrictPyserialClientItsSettingsLinesAndBreaks)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--serve=rfc2217://:0", dir + "/a", "--", "/usr/bin/python3", client_script("net_peer.py"),
			       "rfc2217"}));
	const std::string url = url_in(relay.announce());
	EXPECT_EQ(url.rfind("rfc2217://127.0.0.1:", 0), 0u) << url;
	EXPECT_EQ(relay.line(), "ok") << relay.stderr_text();
	EXPECT_EQ(relay.wait_exit(), 0);
}

// Clients of a served end as they come and go, run as the relay's command
// (net_peer.py's words), which says "ok".
struct ComingAndGoing {
	const char *name;
	std::vector<std::string> words;
};

class NetServeClients : public testing::TestWithParam<ComingAndGoing> {};

TEST_P(NetServeClients, AreServedAsTheyComeAndGo)
{
	const std::string dir = temp_dir();
	std::vector<std::string> args{"--serve=tcp://:0", dir + "/a", "--", "/usr/bin/python3", client_script("net_peer.py")};
	for (const std::string &word : GetParam().words)
		args.push_back(word);
	Relay relay(with_args(args));
	relay.announce();
	EXPECT_EQ(relay.line(), "ok") << relay.stderr_text();
	EXPECT_EQ(relay.wait_exit(), 0);
}

const ComingAndGoing coming_and_going[] = {
	// A client that closes or resets takes its lines with it.
	{"ClientGoneDropsTheFirstEndsLines", {"gone"}},
	// One that comes as soon as the last closed is served, not refused for it:
	// 1,000 of them, each with its byte.
	{"ImmediateReconnectsAreNeverRefused", {"reconnects", "1000"}},
	// One that shuts its side down, as nc -N does, still gets the answer to what
	// it sent: 40 of them, each its own.
	{"AClientDoneSendingGetsItsOwnAnswer", {"half-closes", "40"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetServeClients, testing::ValuesIn(coming_and_going), case_name<ComingAndGoing>);

// With --clients=take a newcomer takes the port, as a console that reconnects needs.
TEST(NetServe, ANewcomerTakesThePortWhenTold)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--clients=take", "--trace=" + dir + "/trace", "--serve=tcp://:0", dir + "/a"}));
	const std::string url = url_in(relay.announce());
	EXPECT_EQ(peer({"take", url, dir + "/a"}).output, "ok\n");
	kill(relay.pid(), SIGTERM);
	relay.wait_exit();
	EXPECT_NE(read_file(dir + "/trace").find("second end closed: taken over by 127.0.0.1:"), std::string::npos);
}

// With --clients=share the clients share the line, as labgrid's exporters share
// a port: raw and over RFC 2217, whose settings the trace shows.
TEST(NetServe, SharedClientsEachGetEveryByte)
{
	for (const char *scheme : {"tcp", "rfc2217"}) {
		const std::string dir = temp_dir();
		Relay relay(with_args({"--clients=share", "--trace=" + dir + "/trace", std::string("--serve=") + scheme + "://:0", dir + "/a"}));
		const std::string url = url_in(relay.announce());
		EXPECT_EQ(peer({"share", url, dir + "/a"}).output, "ok\n") << scheme;
		kill(relay.pid(), SIGTERM);
		relay.wait_exit();
		if (std::string(scheme) == "rfc2217") {
			EXPECT_NE(read_file(dir + "/trace").find("second end set 57600 baud"), std::string::npos);
		}
	}
}

// A client that leaves takes with it no more than a device server's buffer.
TEST(NetServe, AClientThatLeavesTakesLittleWithIt)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--serve=tcp://:0", dir + "/a"}));
	const std::string url = url_in(relay.announce());
	EXPECT_EQ(peer({"leaving", url, dir + "/a"}).output, "ok\n");
}

// A byte in error goes to a served client as data, told in its line state first.
TEST(NetRfc2217, TellsAServedClientOfBytesInError)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--seed=2", "--control=" + dir + "/control", "--serve=rfc2217://:0", dir + "/a"}));
	const std::string url = url_in(relay.announce());
	EXPECT_EQ(peer({"errors", url, dir + "/a", dir + "/control"}).output, "ok\n");
}

// A raw client of a served RFC 2217 end, as net_peer.py's WORD: "URL", "END" and
// "PID" in its words are the end's URL, the first end's path and the relay's pid.
struct ServedPeer {
	const char *name;
	std::vector<std::string> words;
};

class NetRfc2217Served : public testing::TestWithParam<ServedPeer> {};

TEST_P(NetRfc2217Served, GetsWhatAPortWouldGive)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--serve=rfc2217://:0", dir + "/a"}));
	const std::string url = url_in(relay.announce());
	std::vector<std::string> words = GetParam().words;
	for (std::string &w : words)
		w = w == "URL" ? url : w == "END" ? dir + "/a" : w == "PID" ? std::to_string(relay.pid()) : w;
	EXPECT_EQ(peer(words).output, "ok\n");
}

const ServedPeer served_peers[] = {
	// One that reads nothing while it asks: every answer whole, none in the data.
	{"AnswersEveryRequestOfAClientThatStoppedReading", {"answers", "URL", "END"}},
	// Nothing to send is no reason to spin: a client that suspended its output,
	// and one that reset the connection with bytes still queued for it.
	{"SpinsForNoClientThatCannotTakeBytes", {"quiet", "URL", "END", "PID"}},
	// Settings no port can have are answered with those in effect, as ser2net does.
	{"AnswersImpossibleSettingsWithThoseInEffect", {"impossible", "URL"}},
	// gensio's clients and microcom send a break as telnet's own BRK; either kind
	// keeps its place among the bytes it came with.
	{"TakesABreakInItsPlace", {"brk", "URL", "END"}},
	{"TakesGensiosBreaks", {"gensiot", "URL", "END"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetRfc2217Served, testing::ValuesIn(served_peers), case_name<ServedPeer>);

// A connection starts with the lines as they are: no carrier that was never there.
TEST(NetRfc2217, StartsAConnectionWithTheLinesAsTheyAre)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--serve=rfc2217://:0", dir + "/a", "--", "/bin/sleep", "60"}));
	const std::string url = url_in(relay.announce());
	EXPECT_EQ(peer({"first-state", url}).output, "ok\n");
	kill(relay.pid(), SIGTERM);  // passed on to the command, which ends with it
	relay.wait_exit();
}

TEST(NetRfc2217, OutlastsGarbageAndServesTheNextClientClean)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--serve=rfc2217://:0", dir + "/a"}));
	const std::string url = url_in(relay.announce());
	EXPECT_EQ(peer({"garbage", url, dir + "/a", std::to_string(relay.pid())}).output, "ok\n");
	EXPECT_EQ(relay.wait_exit(std::chrono::milliseconds(0)), -1) << "the relay ended";
}

// A caller's first end starts with the far lines as they are: no carrier pulse
// at connect when the far port's lines are off.
TEST(NetRfc2217, CallsWithTheFarLinesAsTheyAre)
{
	const std::string dir = temp_dir();
	Relay server(with_args({"--serve=rfc2217://:0", dir + "/a", "--", "/usr/bin/python3", client_script("net_peer.py"), "hold-lines-off"}));
	const std::string url = url_in(server.announce());
	ASSERT_EQ(server.line(), "off") << server.stderr_text();
	Relay caller(with_args({"--connect=" + url, dir + "/c", "--", "/usr/bin/python3", client_script("net_peer.py"), "no-pulse"}));
	caller.announce();
	EXPECT_EQ(caller.line(), "ok") << caller.stderr_text();
	EXPECT_EQ(caller.wait_exit(), 0);
	kill(server.pid(), SIGTERM);
	server.wait_exit();
}

// A break asked of a far port lasts as long as its sender said, and nothing goes
// to the port while it holds.
TEST(NetRfc2217, AsksTheFarPortForABreakThatLasts)
{
	const std::string dir = temp_dir();
	Process server(command("/usr/bin/python3", {client_script("net_peer.py"), "far-break"}));
	const std::string port = server.line();
	ASSERT_EQ(port.rfind("port ", 0), 0u) << port << server.stderr_text();
	Relay relay(with_args({"--control=" + dir + "/control", "--connect=rfc2217://127.0.0.1:" + port.substr(5), dir + "/a"}));
	relay.announce();
	Client a(dir + "/a");
	Control control(dir + "/control");
	EXPECT_EQ(control.ask("break first 400"), "ok");
	a.send("after");
	const std::string said = server.line();
	ASSERT_EQ(said.rfind("break ", 0), 0u) << said << server.stderr_text();
	const unsigned long ms = std::stoul(said.substr(6));
	EXPECT_GE(ms, 390u) << said;
	EXPECT_LT(ms, 2000u) << said;
	EXPECT_EQ(said.substr(said.find(" bytes ")), " bytes 0");
	EXPECT_EQ(control.ask("unplug second 100"), "error: only a pseudo-terminal end can be unplugged");
}

// labgrid's SerialDriver opens a served end as its console, sets its speed,
// writes and expects; with --clients=take a second console takes the port over.
struct LabgridCase {
	const char *name;
	std::vector<std::string> options;
	const char *mode;
};

class NetLabgrid : public testing::TestWithParam<LabgridCase> {};

TEST_P(NetLabgrid, ServesItsConsole)
{
	const std::string dir = temp_dir();
	std::vector<std::string> args = GetParam().options;
	for (const std::string &word : {"--trace=" + dir + "/trace", std::string("--serve=rfc2217://:0"), dir + "/a", std::string("--"),
					 std::string("/usr/bin/python3"), client_script("labgrid_console.py"), std::string(GetParam().mode)})
		args.push_back(word);
	Relay relay(with_args(args));
	relay.announce();
	EXPECT_EQ(relay.line(), "ok") << relay.stderr_text();
	EXPECT_EQ(relay.wait_exit(), 0);
	EXPECT_NE(read_file(dir + "/trace").find("second end set 115200 baud"), std::string::npos);
}

const LabgridCase labgrid_cases[] = {
	{"OneConsole", {}, "one"},
	{"ASecondTakesItOver", {"--clients=take"}, "take"},
	{"TwoShareIt", {"--clients=share"}, "share"},
};

INSTANTIATE_TEST_SUITE_P(Consoles, NetLabgrid, testing::ValuesIn(labgrid_cases), case_name<LabgridCase>);

// The server side of a call over RFC 2217: a relay whose command does what the
// caller's command asks of its port, over a Unix socket (see far_port.py).
struct FarPort {
	const char *name;
	const char *server;  // far_port.py's word for the server's command
};

class NetRfc2217Call : public testing::TestWithParam<FarPort> {};

std::vector<std::string> far_port(const std::string &word, const std::string &socket)
{
	return {"--", "/usr/bin/python3", client_script("far_port.py"), word, socket};
}

// The caller's first end is set, its lines moved and its breaks sent as a local
// port's; the far port takes each, and its own lines and bytes come back.
TEST_P(NetRfc2217Call, AsksTheFarPortForWhatItsClientDoes)
{
	const std::string dir = temp_dir();
	const std::string socket = dir + "/far";
	const bool joined = std::string(GetParam().server) == "agent";
	std::vector<std::string> args = joined ? std::vector<std::string>{"--trace=" + dir + "/trace", "--serve=rfc2217://:0", dir + "/a"}
					       : std::vector<std::string>{dir + "/a", dir + "/b"};
	for (const std::string &word : far_port(GetParam().server, socket))
		args.push_back(word);
	Relay server(with_args(args));
	std::string url = url_in(server.announce());
	if (!joined) {
		const std::string port = server.line();
		ASSERT_EQ(port.rfind("port ", 0), 0u) << port << server.stderr_text();
		url = "rfc2217://127.0.0.1:" + port.substr(5);
	}
	std::vector<std::string> calling{"--connect=" + url, dir + "/c"};
	for (const std::string &word : far_port("drive", socket))
		calling.push_back(word);
	calling.push_back(joined ? "joined" : GetParam().server);
	Relay caller(with_args(calling));
	EXPECT_EQ(caller.announce(), announce_line(dir + "/c", url));
	EXPECT_EQ(caller.line(), "ok") << caller.stderr_text();
	EXPECT_EQ(caller.wait_exit(), 0);
	EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();
	if (joined) {
		EXPECT_NE(read_file(dir + "/trace").find("second end set 57600 baud, 2 stop bits"), std::string::npos);
	}
}

const FarPort far_ports[] = {
	{"JoinedToAServingRelay", "agent"},
	{"PyserialPortManager", "portmanager"},
	{"Ser2net", "ser2net"},
};

INSTANTIATE_TEST_SUITE_P(Servers, NetRfc2217Call, testing::ValuesIn(far_ports), case_name<FarPort>);


// Two network ends in one relay: a raw client served on the first, a pyserial
// RFC 2217 server called on the second, whose port's settings the caller asks for.
TEST(NetTwoEnds, JoinARawClientToAnRfc2217Server)
{
	const std::string dir = temp_dir();
	const std::string socket = dir + "/far";
	std::vector<std::string> args{dir + "/a", dir + "/b"};
	for (const std::string &word : far_port("portmanager", socket))
		args.push_back(word);
	args.emplace_back("57600");
	Relay server(with_args(args));
	ASSERT_NE(server.announce(), "");
	const std::string port = server.line();
	ASSERT_EQ(port.rfind("port ", 0), 0u) << port << server.stderr_text();
	const std::string url = "rfc2217://127.0.0.1:" + port.substr(5);
	Relay relay(with_args({"--trace=" + dir + "/trace", "--serve=tcp://127.0.0.1:0", "--connect=" + url}));
	const std::string announced = relay.announce();
	const std::string served = announced.substr(1, announced.find(')') - 1);
	EXPECT_EQ(url_in(announced), url);
	ASSERT_EQ(served.rfind("tcp://127.0.0.1:", 0), 0u) << served;
	const Outcome raw = run({"/usr/bin/python3", client_script("far_port.py"), "raw", socket, served.substr(6)},
				std::chrono::minutes(2));
	EXPECT_EQ(raw.output, "ok\n");
	EXPECT_EQ(server.wait_exit(), 0) << server.stderr_text();
	EXPECT_NE(read_file(dir + "/trace").find("second end set 57600 baud, 1 stop bit"), std::string::npos)
		<< read_file(dir + "/trace").substr(0, 2000);
}

TEST(NetRefusal, APortInUseIsAFailure)
{
	const std::string dir = temp_dir();
	Relay first(with_args({"--serve=tcp://127.0.0.1:0", dir + "/a"}));
	const std::string url = url_in(first.announce());
	Relay second(with_args({"--serve=" + url, dir + "/b"}));
	EXPECT_EQ(second.wait_exit(), 1);
	EXPECT_EQ(second.stderr_text(), "Cannot serve on " + url.substr(6) + ": Address already in use\n");
	struct stat st {};
	EXPECT_NE(lstat((dir + "/b").c_str(), &st), 0);
}

} // namespace
} // namespace wp
