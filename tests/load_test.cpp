// SPDX-License-Identifier: ISC
// Clients that come and go or stall, a relay that is stopped, and link paths
// that are odd but legal.
#include "clients.h"
#include "load.h"
#include "process.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace wp {
namespace {

using wp::operator<<;

// Sixteen bytes that say where they stand: a fifteen-digit number and a newline.
std::string record(size_t n)
{
	char r[32];
	snprintf(r, sizeof r, "%015zu\n", n % 1000000000000000);
	return r;
}

// Splits what arrived into runs of consecutive records and counts the breaks
// between runs; anything that is not a record from later in the stream fails.
size_t breaks_in_records(const std::string &got, size_t sent)
{
	const std::string all = [&] {
		std::string s;
		for (size_t i = 0; i < sent; ++i)
			s += record(i);
		return s;
	}();
	size_t from = 0;
	size_t breaks = 0;
	for (size_t at = 0; at < got.size(); ++at, ++from) {
		if (from < all.size() && got[at] == all[from])
			continue;
		size_t nl = got.find('\n', at);
		if (nl == std::string::npos || nl + 17 > got.size()) {
			ADD_FAILURE() << "unreadable tail at byte " << at;
			return breaks;
		}
		size_t resumed = std::stoul(got.substr(nl + 1, 15)) * 16 - (nl + 1 - at);
		if (resumed <= from || got.compare(at, nl + 17 - at, all, resumed, nl + 17 - at) != 0) {
			ADD_FAILURE() << "byte " << at << " is altered or out of order";
			return breaks;
		}
		from = resumed;
		++breaks;
	}
	EXPECT_EQ(from, all.size()) << "the stream's end is missing";
	return breaks;
}

TEST(Load, EndReopened200TimesWhileTheOtherStreams)
{
	Relay relay;
	auto ends = relay.ends();
	Client b(ends[1]);
	const size_t descriptors = open_descriptors(relay.pid());
	{
		Pour pour(ends[1], junk);
		for (int i = 0; i < 200; ++i)
			Client a(ends[0]);
	}
	EXPECT_EQ(relay.wait_exit(milliseconds(0)), -1) << relay.stderr_text();
	EXPECT_EQ(open_descriptors(relay.pid()), descriptors) << "descriptors made after start-up";
	Client a(ends[0]);
	a.send("after the last reopen");
	EXPECT_EQ(b.receive(21), "after the last reopen");
	// The junk fills every queue towards the first end: the reply waits behind it.
	std::thread reply([&] { b.send("and back"); });
	const std::string got = a.receive_until("and back");
	reply.join();
	EXPECT_EQ(got.find_first_not_of('j'), got.size() - 8) << "junk before the reply is fine, anything else is not";
}

struct Hindrance {
	const char *name;
	bool stopped;  // the reader is stopped (SIGSTOP) for the spell; else it trickles
};

class HinderedReader : public testing::TestWithParam<Hindrance> {};

size_t file_size(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// One end's reader falls behind while the other end's client pours at it: the
// other way is not held up, the relay does not spin, and nothing is lost.
TEST_P(HinderedReader, HoldsUpNeitherTheOtherWayNorAByte)
{
	const Hindrance &h = GetParam();
	Relay relay;
	auto ends = relay.ends();
	const std::string file = temp_dir() + "/received";
	Process reader(h.stopped ? command("sh", {"-c", "exec cat <\"$0\" >\"$1\"", ends[1], file})
				 : trickle_reader(ends[1], file, 12));
	ASSERT_TRUE(wait_holds_open(reader.pid(), ends[1]));
	Client a(ends[0]);
	Client b(ends[1]);
	Pour pour(ends[0], record);
	if (h.stopped) {
		ASSERT_TRUE(wait_until([&] { return file_size(file) > 64 * 1024; }));
		ASSERT_TRUE(reader.stop());
	}
	// The spell watched: pings the other way, one every 100 ms for three seconds.
	const double cpu_before = cpu_seconds(relay.pid());
	const auto before = Clock::now();
	std::vector<double> late_ms;
	for (int i = 0; i < 30; ++i) {
		std::this_thread::sleep_for(milliseconds(100));
		const auto sent = Clock::now();
		b.send("p");
		ASSERT_EQ(a.receive(1), "p");
		late_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
	}
	const double cpu = cpu_seconds(relay.pid()) - cpu_before;
	const double wall = std::chrono::duration<double>(Clock::now() - before).count();
	std::sort(late_ms.begin(), late_ms.end());
	// A loaded machine may delay one ping now and then; a relay that waits on the
	// reader delays them all, by seconds.
	EXPECT_LT(late_ms[late_ms.size() / 2], 100) << "median ms";
	EXPECT_LT(late_ms.back(), 1000) << "slowest ms";
	EXPECT_LT(cpu / wall, 0.05) << cpu << " s of CPU in " << wall << " s";

	const size_t held_up_at = file_size(file);
	if (h.stopped)
		reader.resume();
	ASSERT_TRUE(wait_until([&] { return file_size(file) > held_up_at + 64 * 1024; })) << "the reader never sped up";
	const size_t sent = pour.stop();
	EXPECT_TRUE(wait_until([&] { return file_size(file) >= 16 * sent; }))
		<< file_size(file) << " of " << 16 * sent << " bytes arrived";
	const std::string got = read_file(file);
	EXPECT_EQ(breaks_in_records(got, sent), 0u);
	EXPECT_EQ(relay.stderr_text(), "");
}

const Hindrance hindrances[] = {
	{"TricklesOneBytePerHalfSecond", false},
	{"IsStoppedForThreeSeconds", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, HinderedReader, testing::ValuesIn(hindrances), case_name<Hindrance>);

TEST(Load, RelayStoppedAndContinuedMidTransferLosesNothing)
{
	Relay relay;
	auto ends = relay.ends();
	Duplex duplex(ends[0], ends[1], 16 << 20, milliseconds(120000));
	ASSERT_TRUE(wait_until([&] { return duplex.arrived() >= (1 << 20); }));
	ASSERT_TRUE(relay.stop());
	const size_t frozen = duplex.arrived();
	std::this_thread::sleep_for(milliseconds(300));  // the stop itself, not a wait for anything
	EXPECT_LT(duplex.arrived(), frozen + 64 * 1024) << "bytes moved while the relay was stopped";
	relay.resume();
	EXPECT_EQ(duplex.finish(), "");
	EXPECT_EQ(relay.stderr_text(), "");
}

struct Pace {
	const char *name;
	size_t bytes;  // taken every 100 ms
};

class SlowReader : public testing::TestWithParam<Pace> {};

// The writer fills every buffer on the way at once, so the relay waits on the
// reader for the whole slow spell; then the reader takes the rest at speed.
TEST_P(SlowReader, ThatKeepsTakingLosesNothing)
{
	constexpr int slow_reads = 80;
	// Started with only the descriptors start-up takes: waiting for room must need none.
	size_t start_up = 0;
	{
		Relay probe;
		probe.ends();
		start_up = open_descriptors(probe.pid());
	}
	Launch launch;
	launch.nofile = static_cast<long>(start_up);
	Relay relay(launch);
	auto ends = relay.ends();
	const std::string sent = pattern(256 * 1024, 3);
	Client a(ends[0]);
	Client b(ends[1]);
	std::thread writer([&] { a.send(sent); });
	std::string got;
	for (int i = 0; i < slow_reads; ++i) {
		std::this_thread::sleep_for(milliseconds(100));  // the reader's pace
		got += b.receive(GetParam().bytes);
	}
	got += b.receive(sent.size() - got.size());
	writer.join();
	EXPECT_EQ(relay.stderr_text(), "");
	const auto in_order = std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
	EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes arrived, the first " << in_order
				 << " in order";
}

const Pace paces[] = {
	{"OneKilobytePerSecond", 100},
	{"FourKilobytesPerSecond", 400},
};

INSTANTIATE_TEST_SUITE_P(Cases, SlowReader, testing::ValuesIn(paces), case_name<Pace>);

struct OddName {
	const char *name;
	const char *first;
	const char *second;
	bool after_double_dash;  // names that start with a dash follow a "--"
};

class OddLinkPath : public testing::TestWithParam<OddName> {};

// Relative names are made in the relay's own folder, where the test starts it.
TEST_P(OddLinkPath, IsMadeAndAnnouncedExactlyAsGiven)
{
	const OddName &n = GetParam();
	const std::string dir = temp_dir();
	Launch launch = n.after_double_dash ? with_args({"--", n.first, n.second}) : with_args({n.first, n.second});
	launch.cwd = dir;
	Relay relay(launch);
	const std::string line = announce_line(n.first, n.second) + "\n";
	EXPECT_EQ(relay.wait_stdout(line.size()), line);
	auto at = [&](const std::string &p) { return p[0] == '/' ? p : dir + "/" + p; };
	Client a(at(n.first));
	Client b(at(n.second));
	a.send("odd");
	EXPECT_EQ(b.receive(3), "odd");
}

const OddName odd_names[] = {
	{"Spaces", "with a space", "and  two", false},
	{"PrintfDirectives", "%s%n%s%n", "%d%x%p", false},
	{"LeadingDash", "-a", "--b", true},
	{"DoubleDash", "--", "-", true},
	{"OptionsAfterDoubleDash", "--help", "--version", true},
	{"OptionsWrittenAsPaths", "./--help", "./--version", false},
	{"Relative", "./here", "there", false},
	{"NearNameMax",
	 "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
	 "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn1",
	 "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
	 "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn2",
	 false},
};

INSTANTIATE_TEST_SUITE_P(Cases, OddLinkPath, testing::ValuesIn(odd_names), case_name<OddName>);


} // namespace
} // namespace wp
