// SPDX-License-Identifier: ISC
// Programs users really put on the ends: pyserial and socat.
#include "clients.h"
#include "process.h"

namespace wp {
namespace {

// The pair's own clients stay silent: these programs open the links themselves.
class Clients : public Pair {
	void SetUp() override { ASSERT_EQ(line, announce_line(first, second)); }
};

TEST_F(Clients, PyserialOnEachLinkExchangesAwkwardBytes)
{
	Outcome o = run({"/usr/bin/python3", client_script("serial_both_ways.py"), first, second});
	EXPECT_EQ(o.status, 0) << o.output;
	EXPECT_EQ(o.output, "ok\n");
}

TEST_F(Clients, SocatCarriesAFileFromEndToEnd)
{
	const std::string content = pattern(300 * 1024, 7);
	const std::string source = dir + "/source";
	const std::string copy = dir + "/copy";
	ASSERT_TRUE(write_file(source, content));

	Process receiving(command(
		"socat", {"-u", "OPEN:" + second + ",raw,echo=0,readbytes=" + std::to_string(content.size()), "CREATE:" + copy}));
	ASSERT_TRUE(wait_holds_open(receiving.pid(), second)) << "socat never opened " << second;
	Outcome sent = run({"socat", "-u", "OPEN:" + source, "OPEN:" + first + ",raw,echo=0"});
	EXPECT_EQ(sent.status, 0) << sent.output;
	EXPECT_EQ(receiving.wait_exit(), 0) << receiving.stderr_text();

	const std::string got = read_file(copy);
	EXPECT_TRUE(got == content) << "copy has " << got.size() << " bytes of " << content.size();
	EXPECT_EQ(relay.stderr_text(), "");
}

} // namespace
} // namespace wp
