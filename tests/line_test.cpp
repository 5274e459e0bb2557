// The line settings a client reads back from its end.
#include "harness.h"

#include <termios.h>

namespace wp {
namespace {

class Line : public testing::TestWithParam<Build> {};

void expect_raw_9600(int fd)
{
	struct termios t {};
	ASSERT_EQ(tcgetattr(fd, &t), 0);
	EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
	EXPECT_EQ(t.c_oflag & OPOST, 0u);
	EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
	EXPECT_EQ(t.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
	EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
	EXPECT_EQ(t.c_cc[VMIN], 1);
	EXPECT_EQ(t.c_cc[VTIME], 0);
	EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
	EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_P(Line, BothEndsReadRaw8BitAt9600EvenAfterReopening)
{
	Relay relay(GetParam(), {});
	auto ends = relay.ends();
	for (int opening = 0; opening < 2; ++opening) {
		SCOPED_TRACE(testing::Message() << "opening " << opening);
		for (const auto &end : ends) {
			SCOPED_TRACE(end);
			Client client(end);
			expect_raw_9600(client.fd());
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Builds, Line, testing::ValuesIn(builds()), build_name);

} // namespace
} // namespace wp
