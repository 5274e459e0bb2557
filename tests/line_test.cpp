// SPDX-License-Identifier: ISC
// The line settings a client reads back from its end, by tcgetattr and by stty.
#include "clients.h"
#include "process.h"

#include <termios.h>

namespace wp {
namespace {

// Each group is masked first, so flags outside the masks are free to differ; the EXPECTs report
// every mismatch in one run.
void expect_raw_9600(const struct termios &t)
{
	EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
	EXPECT_EQ(t.c_oflag & OPOST, 0u);
	EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
	// PARENB is in the mask but not in the value wanted, so parity must be off as well as the size
	// 8 bits.
	EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
	EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
	// A read blocks for at least one byte, with no timer.
	EXPECT_EQ(t.c_cc[VMIN], 1);
	EXPECT_EQ(t.c_cc[VTIME], 0);
	EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
	EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

void expect_stty_raw_9600(const std::string &end)
{
	// The spaces keep whole words: " clocal " does not match "-clocal", nor " -echo " "-echoe".
	const char *settings[] = {"speed 9600 baud;", " cs8 ", " -parenb ", " cread ", " clocal ", " -icanon ",
				  " -echo ", " -isig ", " -iexten ", " -opost ", " -icrnl ", " -ixon ", "min = 1;", "time = 0;"};
	Outcome o = run({"stty", "-F", end, "-a"});
	EXPECT_EQ(o.status, 0) << o.output;
	std::string spaced = " " + o.output;
	// With newlines made spaces, a setting that starts or ends a line of stty's output still
	// matches.
	for (char &c : spaced)
		c = c == '\n' ? ' ' : c;
	for (const char *s : settings)
		EXPECT_NE(spaced.find(s), std::string::npos) << "lacks '" << s << "':\n" << o.output;
}

TEST(Line, BothEndsReadRaw8BitAt9600EvenAfterReopening)
{
	const std::string dir = temp_dir();
	Relay relay(with_args({dir + "/ttyV0", dir + "/ttyV1"}));
	auto ends = relay.ends();
	// The second round finds what the first round's closes left behind.
	for (int opening = 0; opening < 2; ++opening) {
		SCOPED_TRACE(testing::Message() << "opening " << opening);
		for (const auto &end : ends) {
			SCOPED_TRACE(end);
			{
				// Closed at the end of this block, before stty opens the end by itself.
				Client client(end);
				struct termios t {};
				ASSERT_EQ(tcgetattr(client.fd(), &t), 0);
				expect_raw_9600(t);
			}
			expect_stty_raw_9600(end);
		}
	}
}

} // namespace
} // namespace wp
