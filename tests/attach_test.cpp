// SPDX-License-Identifier: ISC
// Programs the relay did not start, attached from elsewhere with --attach: served
// their lines and breaks as a command is, several at once, their status passed on,
// and a port's answer once the relay has gone.
#include "clients.h"
#include "process.h"

#include <csignal>
#include <memory>
#include <unistd.h>

namespace wp {
namespace {

// A relay with a control socket, and what attaches to it.
struct Pair {
	std::string dir = temp_dir();
	std::string control = dir + "/control";
	Relay relay{with_args({"--control=" + control, dir + "/a", dir + "/b"})};

	std::string end(char which) const { return dir + "/" + which; }

	// wirepair --attach -- python3 attached.py ROLE ARGS.
	Launch attached(const std::vector<std::string> &role) const
	{
		std::vector<std::string> args{"--attach=" + control, "--", "/usr/bin/python3", client_script("attached.py")};
		args.insert(args.end(), role.begin(), role.end());
		return with_args(args);
	}
};

// DTR and RTS from one attached program reach the other as DSR and CD, and CTS:
// in TIOCMGET, and by waking its TIOCMIWAIT.
TEST(Attach, TwoProgramsOnTheTwoEndsSeeEachOthersLines)
{
	Pair pair;
	ASSERT_NE(pair.relay.announce(), "");
	Relay watcher(pair.attached({"watch", pair.end('b')}));
	Relay dropper(pair.attached({"drop", pair.end('a'), pair.dir + "/go"}));
	ASSERT_EQ(dropper.line(), "ready") << dropper.stderr_text();
	EXPECT_EQ(watcher.line(), "ready DTR RTS CTS DSR CD") << watcher.stderr_text();
	ASSERT_TRUE(write_file(pair.dir + "/go", ""));
	EXPECT_EQ(watcher.line(), "woke DTR RTS");
	EXPECT_EQ(dropper.wait_exit(), 0);
	EXPECT_EQ(watcher.wait_exit(), 0);
}

// A break one attached program sends lands between the bytes around it at the
// other, marked as PARMRK marks it.
TEST(Attach, ABreakLandsInPlaceUnderParmrk)
{
	Pair pair;
	ASSERT_NE(pair.relay.announce(), "");
	Relay reader(pair.attached({"marks", pair.end('b')}));
	ASSERT_EQ(reader.line(), "ready") << reader.stderr_text();
	Relay sender(pair.attached({"send", pair.end('a'), pair.dir + "/go"}));
	ASSERT_TRUE(write_file(pair.dir + "/go", ""));
	EXPECT_EQ(sender.wait_exit(), 0) << sender.stderr_text();
	EXPECT_EQ(reader.line(), "61ff000062");
}

struct Status {
	const char *name;
	const char *script;
	int status;
};

class AttachStatus : public testing::TestWithParam<Status> {};

// As a command's status is passed on.
TEST_P(AttachStatus, IsTheProgramsStatus)
{
	Pair pair;
	ASSERT_NE(pair.relay.announce(), "");
	Relay program(with_args({"--attach=" + pair.control, "--", "/bin/sh", "-c", GetParam().script}));
	EXPECT_EQ(program.wait_exit(), GetParam().status) << program.stderr_text();
}

const Status statuses[] = {
	{"Exit", "exit 7", 7},
	{"Killed", "kill -TERM $$", 128 + SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Cases, AttachStatus, testing::ValuesIn(statuses), case_name<Status>);

// Served, an attached program gets the lines; one not attached gets what a
// pseudo-terminal answers, as before.
TEST(Attach, OnlyAnAttachedProgramIsServed)
{
	Pair pair;
	ASSERT_NE(pair.relay.announce(), "");
	Client b(pair.end('b'));
	Relay attached(pair.attached({"get", pair.end('a')}));
	EXPECT_EQ(attached.line(), "DTR RTS CTS DSR CD");
	const Outcome pty = run({"/usr/bin/python3", client_script("attached.py"), "get-pty"});
	const Outcome plain = run({"/usr/bin/python3", client_script("attached.py"), "get", pair.end('a')});
	EXPECT_EQ(pty.output.rfind("error ", 0), 0u) << pty.output;
	EXPECT_EQ(plain.output, pty.output);
}

// Each of five programs attached at once gets its own answers.
TEST(Attach, FiveProgramsAtOnceAreEachAnswered)
{
	Pair pair;
	ASSERT_NE(pair.relay.announce(), "");
	Client b(pair.end('b'));
	std::vector<std::unique_ptr<Relay>> programs;
	for (int k = 0; k < 5; ++k)
		programs.push_back(std::make_unique<Relay>(pair.attached({"get", pair.end('a'), "200"})));
	for (auto &program : programs) {
		EXPECT_EQ(program->line(), "DTR RTS CTS DSR CD") << program->stderr_text();
		EXPECT_EQ(program->wait_exit(), 0);
	}
}

// Once the relay has gone, a line request gets EIO, as from a port whose device went,
// never ENOSYS; the program's other calls go on, and its wait is let go too.
TEST(Attach, TheRelayGoneLineRequestsGetEio)
{
	Pair pair;
	ASSERT_NE(pair.relay.announce(), "");
	Relay program(pair.attached({"survive", pair.end('a'), pair.dir + "/go"}));
	ASSERT_EQ(program.line().rfind("ready DTR RTS", 0), 0u) << program.stderr_text();
	ASSERT_EQ(kill(pair.relay.pid(), SIGKILL), 0);
	EXPECT_EQ(pair.relay.wait_exit(), 128 + SIGKILL);
	ASSERT_TRUE(write_file(pair.dir + "/go", ""));
	EXPECT_EQ(program.line(), "error EIO");
	EXPECT_EQ(program.wait_exit(), 0);
	EXPECT_EQ(read_file(pair.dir + "/go.done"), "done\n");
}

// A filter chain holds one listener: a program already under one cannot be attached.
TEST(Attach, AProgramUnderAListenerAlreadyIsRefused)
{
	Pair pair;
	ASSERT_NE(pair.relay.announce(), "");
	Relay outer(with_args({"--attach=" + pair.control, "--", program(), "--attach=" + pair.control, "--", "/bin/true"}));
	EXPECT_EQ(outer.wait_exit(), 1);
	const std::string said = outer.stderr_text();
	EXPECT_EQ(said, "Cannot attach /bin/true: seccomp: Device or resource busy; it runs under a filter with a listener already\n");
}

struct Refusal {
	const char *name;
	std::vector<std::string> args;  // "{dir}" is the test's folder
	int status;
	const char *message;
};

class AttachRefused : public testing::TestWithParam<Refusal> {};

// One line, a status, and the program never run.
TEST_P(AttachRefused, SaysWhyAndRunsNothing)
{
	const std::string dir = temp_dir();
	std::vector<std::string> args = in_dir(GetParam().args, dir);
	args.insert(args.end(), {"/bin/sh", "-c", ": >" + dir + "/ran"});
	Relay program(with_args(args));
	EXPECT_EQ(program.wait_exit(), GetParam().status);
	const std::string said = program.stderr_text();
	EXPECT_EQ(said.rfind(GetParam().message, 0), 0u) << said;
	EXPECT_EQ(access((dir + "/ran").c_str(), F_OK), -1) << "the program ran";
}

const Refusal refusals[] = {
	{"NoRelay", {"--attach={dir}/control", "--"}, 1, "Cannot attach to "},
	{"WithAnotherOption", {"--pace", "--attach={dir}/control", "--"}, 2, "Option --attach takes no other option\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AttachRefused, testing::ValuesIn(refusals), case_name<Refusal>);

} // namespace
} // namespace wp
