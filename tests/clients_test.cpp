// Programs users really put on the ends: pyserial, stty and socat.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

namespace wp {
namespace {

class Clients : public testing::TestWithParam<Build> {
protected:
	std::string dir = temp_dir();
	std::string first = dir + "/ttyV0";
	std::string second = dir + "/ttyV1";
	Relay relay{GetParam(), with_args({first, second})};
	void SetUp() override { ASSERT_EQ(relay.announce(), "(" + first + ") <=> (" + second + ")"); }
};

TEST_P(Clients, PyserialOnEachLinkExchangesAwkwardBytes)
{
	Outcome o = run({"/usr/bin/python3", WIREPAIR_SOURCE "/tests/clients/serial_both_ways.py", first, second});
	EXPECT_EQ(o.status, 0) << o.output;
	EXPECT_EQ(o.output, "ok\n");
}

TEST_P(Clients, SttyReportsRaw8BitAt9600OnEachEnd)
{
	const char *settings[] = {"speed 9600 baud;", " cs8 ", " -parenb ", " cread ", " clocal ", " -icanon ",
				  " -echo ", " -isig ", " -iexten ", " -opost ", " -icrnl ", " -ixon ", "min = 1;", "time = 0;"};
	for (const auto &end : {first, second}) {
		Outcome o = run({"stty", "-F", end, "-a"});
		ASSERT_EQ(o.status, 0) << o.output;
		std::string spaced = " " + o.output;
		for (char &c : spaced)
			c = c == '\n' ? ' ' : c;
		for (const char *s : settings)
			EXPECT_NE(spaced.find(s), std::string::npos) << end << " lacks '" << s << "':\n" << o.output;
	}
}

TEST_P(Clients, SocatCarriesAFileFromEndToEnd)
{
	const std::string content = pattern(300 * 1024, 7);
	const std::string source = dir + "/source";
	const std::string copy = dir + "/copy";
	int fd = open(source.c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
	close(fd);

	Launch receiver;
	receiver.program = "/usr/bin/socat";
	receiver.args = {"-u", "OPEN:" + second + ",raw,echo=0,readbytes=" + std::to_string(content.size()), "CREATE:" + copy};
	Relay receiving(GetParam(), receiver);
	ASSERT_TRUE(wait_holds_open(receiving.pid(), second)) << "socat never opened " << second;
	Outcome sent = run({"socat", "-u", "OPEN:" + source, "OPEN:" + first + ",raw,echo=0"});
	EXPECT_EQ(sent.status, 0) << sent.output;
	EXPECT_EQ(receiving.wait_exit(), 0) << receiving.stderr_text();

	const std::string got = read_file(copy);
	EXPECT_TRUE(got == content) << "copy has " << got.size() << " bytes of " << content.size();
	EXPECT_EQ(relay.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, Clients, testing::ValuesIn(builds()), build_name);

} // namespace
} // namespace wp
