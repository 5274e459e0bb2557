// SPDX-License-Identifier: ISC
// A bad line on demand: the faults a seed makes fall on the same bytes whatever
// the sender's blocks, as the fault model says, and a bad fault or seed is refused.
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "clients.h"
#include "../src/wirepair.h"

namespace wp {
namespace {

constexpr unsigned long long seed = 2217;
constexpr size_t stream_bytes = 100000;
const FaultRates rates = {0.01, 0.01, 0.01};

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
	a.send("x");  // the stream's last records are out once this one is
	b.receive(1);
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

// The other way, named by neither fault, is clean.
TEST(BadLine, LeavesTheWayItDoesNotNameWhole)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--seed=1", "--fault=first:drop=1", dir + "/a", dir + "/b"}));
	relay.announce();
	Client a(dir + "/a");
	Client b(dir + "/b");
	std::string read;
	std::thread reader([&] { read = a.receive(stream_bytes); });
	b.send(stream());
	reader.join();
	EXPECT_TRUE(read == stream()) << read.size() << " bytes of " << stream_bytes;
}

TEST(BadLine, WithoutASeedSaysTheOneItChose)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({"--trace=" + dir + "/trace", "--fault=drop=0.5", dir + "/a", dir + "/b"}));
	relay.announce();
	const std::string said = relay.wait_stderr_lines(1);
	ASSERT_EQ(said.rfind("Fault seed: ", 0), 0u) << said;
	const std::string number = said.substr(12, said.size() - 13);
	EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << said;
	Client a(dir + "/a");
	Client b(dir + "/b");
	a.send("x");  // the trace is out once a record after the seed's is
	b.send("y");
	a.receive(1);
	EXPECT_NE(read_file(dir + "/trace").find("* fault seed " + number + "\n"), std::string::npos);
}

struct BadFault {
	const char *name;
	std::vector<std::string> args;  // "{dir}" is the test's folder
	const char *message;            // how standard error begins
};

class BadLineRefusal : public testing::TestWithParam<BadFault> {};

TEST_P(BadLineRefusal, SaysWhyInOneLineAndMakesNothing)
{
	const std::string dir = temp_dir();
	Relay relay(with_args(in_dir(GetParam().args, dir)));
	EXPECT_EQ(relay.wait_exit(), 2);
	EXPECT_EQ(relay.stderr_text().rfind(GetParam().message, 0), 0u) << relay.stderr_text();
	struct stat st {};
	EXPECT_NE(lstat((dir + "/a").c_str(), &st), 0);
}

const BadFault bad_faults[] = {
	{"UnknownKind", {"--fault=noise=0.1", "{dir}/a", "{dir}/b"}, "Not a fault: noise=0.1 ("},
	{"RateAboveOne", {"--fault=drop=2", "{dir}/a", "{dir}/b"}, "Not a fault: drop=2 ("},
	{"NoRate", {"--fault=first:drop", "{dir}/a", "{dir}/b"}, "Not a fault: first:drop ("},
	{"Empty", {"--fault=", "{dir}/a", "{dir}/b"}, "Not a fault:  ("},
	{"UnknownWay", {"--fault=third:drop=0.1", "{dir}/a", "{dir}/b"}, "Not a fault: third:drop=0.1 ("},
	{"NoFault", {"--fault"}, "Option --fault needs a fault\n"},
	{"SeedNotANumber", {"--seed=abc", "{dir}/a", "{dir}/b"}, "Not a seed: abc (a number)\n"},
	{"NegativeSeed", {"--seed=-1", "{dir}/a", "{dir}/b"}, "Not a seed: -1 (a number)\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadLineRefusal, testing::ValuesIn(bad_faults), case_name<BadFault>);

} // namespace
} // namespace wp
