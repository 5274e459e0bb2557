// SPDX-License-Identifier: ISC
// Start-up as a user or a script sees it: the announce line, the links, and
// every way start-up can refuse.
#include "clients.h"
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <unistd.h>

namespace wp {
namespace {

using wp::operator<<;

// GoogleTest builds a fresh fixture object for each TEST_F, so dir is asked for anew each time and
// names such as "a" can recur between tests. path() only joins strings; it creates nothing.
class Startup : public testing::Test {
protected:
	std::string dir = temp_dir();
	std::string path(const std::string &name) const { return dir + "/" + name; }
};

// The prefix is tested first, so an empty string, as link_target() gives for a path that is no
// link, fails before any stat. stat follows links and needs the device to be there, so the name of
// a terminal that has gone is refused too.
bool is_pts(const std::string &path)
{
	struct stat st {};
	return path.rfind("/dev/pts/", 0) == 0 && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// lstat looks at the link itself, so a link left dangling still counts as existing. With stat, a
// link whose terminal had gone would pass for no link at all.
bool exists(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0;
}

// readlink writes no terminating zero, so the string is built from the returned length. A missing
// path, a regular file and a directory all give "", which lets the refusal tests use one check for
// each of them.
std::string link_target(const std::string &path)
{
	char target[PATH_MAX];
	ssize_t n = readlink(path.c_str(), target, sizeof target);
	return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// Both ends are open before anything is sent, and the answer goes out only after the first word
// has been read, so the directions are tried in turn.
void expect_carried_both_ways(const std::string &first, const std::string &second)
{
	Client a(first);
	Client b(second);
	a.send("there");
	EXPECT_EQ(b.receive(5), "there");
	b.send("back");
	EXPECT_EQ(a.receive(4), "back");
}

TEST_F(Startup, AnnounceNamesSlavesOrLinksByArgumentCount)
{
	for (size_t count : {0u, 1u, 2u, 3u, 4u}) {
		SCOPED_TRACE(testing::Message() << count << " arguments");
		std::vector<std::string> args;
		// The name holds the count and the index, as "arg31" for the second of three, so no round
		// can find a link that an earlier round made.
		for (size_t i = 0; i < count; ++i)
			args.push_back(path("arg" + std::to_string(count) + std::to_string(i)));
		Relay relay(with_args(args));
		auto ends = relay.ends();
		if (count >= 2) {
			EXPECT_EQ(ends[0], args[0]);
			EXPECT_EQ(ends[1], args[1]);
			EXPECT_TRUE(is_pts(link_target(args[0]))) << link_target(args[0]);
			EXPECT_TRUE(is_pts(link_target(args[1]))) << link_target(args[1]);
			EXPECT_NE(link_target(args[0]), link_target(args[1]));
		} else {
			EXPECT_TRUE(is_pts(ends[0])) << ends[0];
			EXPECT_TRUE(is_pts(ends[1])) << ends[1];
			EXPECT_NE(ends[0], ends[1]);
		}
		std::string ignored;
		// A single argument makes no link, so counting starts at 0 and it is listed as ignored.
		// With four, counting starts at 2 and the list is the third and fourth paths, each after a
		// space, as the message prints them.
		for (size_t unused = count >= 2 ? 2 : 0; unused < count; ++unused) {
			EXPECT_FALSE(exists(args[unused])) << args[unused];
			ignored += " " + args[unused];
		}
		EXPECT_EQ(relay.stdout_rest(), "");
		if (count == 1)
			EXPECT_EQ(relay.wait_stderr_lines(1), "Ignored, a second link path is missing:" + ignored + "\n");
		else if (count > 2)
			EXPECT_EQ(relay.wait_stderr_lines(1), "Ignored after the second link path:" + ignored + "\n");
		else
			EXPECT_EQ(relay.stderr_text(), "");
	}
}

TEST_F(Startup, HelpOrVersionAnywhereAnswersAndStartsNothing)
{
	const std::string usage = "usage: wirepair [--trace=FILE] [--capture=FILE] [--pace] [--fault=FAULTS] [--seed=N]";
	const std::string version = "wirepair " WIREPAIR_VERSION;
	// Where both options are given, the expected answer belongs to the one that comes first; the
	// last two rows differ only in that order.
	const std::pair<std::vector<std::string>, std::string> cases[] = {
		{{"--help"}, usage},
		{{"a", "b", "--help"}, usage},
		{{"--version"}, version},
		{{"a", "--version", "b"}, version},
		{{"--help", "--version"}, usage},
		{{"--version", "--help"}, version},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.first.back());
		Launch launch = with_args(c.first);
		// "a" and "b" are relative here. Running in the temporary directory means that any link
		// wrongly made from them, or from an option taken as a path, lands where the exists()
		// checks look.
		launch.cwd = dir;
		Relay relay(launch);
		EXPECT_EQ(relay.wait_exit(), 0);
		const std::string out = relay.stdout_rest();
		// Only the first line is compared, so the help may go on below it. Without a newline, find
		// gives npos and substr takes the whole output.
		EXPECT_EQ(out.substr(0, out.find('\n')), c.second) << out;
		EXPECT_EQ(relay.stderr_text(), "");
		EXPECT_FALSE(exists(path("a")) || exists(path("b")) || exists(path("--help")) || exists(path("--version")));
	}
}

TEST_F(Startup, LinksReplaceWhatStoodThereAndCarryBytes)
{
	std::string bystander = path("bystander");
	ASSERT_TRUE(write_file(bystander, "untouched"));
	ASSERT_TRUE(write_file(path("file"), "old contents"));
	// This link leads to a regular file, so a start that wrote through the link instead of
	// replacing it would change the bystander, which is read back at the end.
	ASSERT_EQ(symlink(bystander.c_str(), path("link").c_str()), 0);
	ASSERT_EQ(symlink("/nonexistent", path("dangling").c_str()), 0);
	// The second round finds at "link" the link the first round left behind.
	for (auto names : {std::make_pair("file", "link"), std::make_pair("link", "dangling")}) {
		SCOPED_TRACE(names.first);
		std::string first = path(names.first);
		std::string second = path(names.second);
		Relay relay(with_args({first, second}));
		ASSERT_EQ(relay.announce(), announce_line(first, second));
		expect_carried_both_ways(first, second);
	}
	EXPECT_EQ(read_file(bystander), "untouched");
}

// Another running pair's link is taken over with a word; a dead one, as a crash leaves, quietly.
TEST_F(Startup, TakingOverALiveTerminalsLinkSaysSo)
{
	Relay other(with_args({path("a"), path("b")}));
	ASSERT_EQ(other.announce(), announce_line(path("a"), path("b")));
	// The target has to be read before the second relay starts, since afterwards the link names
	// the new relay's terminal. The other relay lives until the test ends, so its terminal is
	// still in use at the takeover.
	const std::string taken = link_target(path("a"));
	ASSERT_EQ(symlink("/dev/pts/999999", path("dead").c_str()), 0);
	Relay relay(with_args({path("a"), path("dead")}));
	ASSERT_EQ(relay.announce(), announce_line(path("a"), path("dead")));
	// The whole of standard error is compared, so this also proves that replacing the dead link
	// printed nothing.
	EXPECT_EQ(relay.stderr_text(), "Replacing " + path("a") + ", a link to " + taken + ", which is still in use\n");
	expect_carried_both_ways(path("a"), path("dead"));
}

// Paths are relative to the test's temporary directory. In directory and kept an empty string
// means that nothing is made; in first and second it is passed on as an empty argument.
struct Refusal {
	const char *name;
	const char *directory;  // made before the start, when not empty
	const char *first;
	const char *second;
	const char *named;      // the path the message names
	const char *kept;       // a regular file put there before the start, which must stay as it was
};

class LinkRefusal : public testing::TestWithParam<Refusal> {};

// A start that fails leaves every path as it found it: no link, nothing lost.
TEST_P(LinkRefusal, NamesThePathAndStopsHavingTouchedNothing)
{
	const Refusal &r = GetParam();
	std::string dir = temp_dir();
	// An empty name must stay empty. Joined to the directory it would become "dir/", an existing
	// directory, and the empty-path rows would test something else.
	auto at = [&](const char *name) { return *name == '\0' ? std::string() : dir + "/" + name; };
	if (*r.directory != '\0') {
		ASSERT_EQ(mkdir(at(r.directory).c_str(), 0755), 0);
	}
	if (*r.kept != '\0') {
		ASSERT_TRUE(write_file(at(r.kept), every_byte()));
	}
	Relay relay(with_args({at(r.first), at(r.second)}));
	EXPECT_EQ(relay.wait_exit(), 1);
	EXPECT_EQ(relay.stderr_text(), "Cannot create: " + at(r.named) + "\n");
	EXPECT_EQ(relay.stdout_rest(), "");
	// A path that held a kept file or a directory gives "" just as an absent one does, so this
	// holds for both paths in each row.
	for (const char *name : {r.first, r.second})
		EXPECT_EQ(link_target(at(name)), "") << name;
	if (*r.directory != '\0') {
		struct stat st {};
		EXPECT_EQ(stat(at(r.directory).c_str(), &st), 0);
		EXPECT_TRUE(S_ISDIR(st.st_mode));
	}
	if (*r.kept != '\0') {
		EXPECT_EQ(read_file(at(r.kept)), every_byte());
	}
	// Counting entries finds a leftover under whatever name it was made. DirectoryAtFirst expects
	// 2, the directory and the kept file; NewlineInFirst expects 1.
	EXPECT_EQ(entries_in(dir), size_t{*r.directory != '\0'} + size_t{*r.kept != '\0'})
		<< "a temporary link was left behind";
}

// At 300 characters this is over the 255 bytes that Linux file systems commonly allow for one
// name. It must stay above the table, which stores its c_str() pointer: objects in one file are
// initialised in order of definition.
const std::string too_long(300, 'x');

// Where only one path is at fault, the kept file usually stands at the other, so a start that
// replaced the good path before finding the bad one would be caught. "x" and "./x" differ as
// strings yet name one file, so comparing the text of the arguments would not be enough to refuse
// them.
const Refusal refusals[] = {
	{"SamePathTwice", "", "twice", "twice", "twice", "twice"},
	{"TwoSpellingsOfOnePath", "", "x", "./x", "./x", "x"},
	{"DirectoryAtFirst", "dir", "dir", "b", "dir", "b"},
	{"DirectoryAtSecond", "dir", "a", "dir", "dir", "a"},
	{"MissingFolderFirst", "", "none/a", "b", "none/a", "b"},
	{"MissingFolderSecond", "", "a", "none/b", "none/b", "a"},
	{"NameTooLongSecond", "", "a", too_long.c_str(), too_long.c_str(), "a"},
	{"NewlineInFirst", "", "new\nline", "b", "new\nline", "b"},
	{"NewlineInSecond", "", "a", "second\n", "second\n", "a"},
	{"EmptyFirst", "", "", "b", "", "b"},
	{"EmptySecond", "", "a", "", "", "a"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkRefusal, testing::ValuesIn(refusals), case_name<Refusal>);

// Whatever start-up runs short of, it starts whole, or it stops with one line naming what
// failed, making and announcing nothing. Both outcomes must be met on the way.
TEST_F(Startup, ShortOfDescriptorsStartsWholeOrStopsWithOneLine)
{
	struct Limit {
		const char *name;
		long nofile;
		int taken_below;
		const char *refusal;  // what the line holds when it stops
	};
	// The second group's limit of 2048 lies well above FD_SETSIZE, so what stops those starts is
	// the height of the descriptor number, not the count allowed: an fd_set has room only for
	// descriptors below 1024.
	const Limit limits[] = {
		{"RLIMIT_NOFILE", 4, 0, ": Too many open files\n"},
		{"RLIMIT_NOFILE", 5, 0, ": Too many open files\n"},
		{"RLIMIT_NOFILE", 6, 0, ": Too many open files\n"},
		{"RLIMIT_NOFILE", 7, 0, ": Too many open files\n"},
		{"RLIMIT_NOFILE", 8, 0, ": Too many open files\n"},
		{"RLIMIT_NOFILE", 9, 0, ": Too many open files\n"},
		{"descriptors taken", 2048, 1016, " is not below FD_SETSIZE (1024)\n"},
		{"descriptors taken", 2048, 1018, " is not below FD_SETSIZE (1024)\n"},
		{"descriptors taken", 2048, 1020, " is not below FD_SETSIZE (1024)\n"},
		{"descriptors taken", 2048, 1022, " is not below FD_SETSIZE (1024)\n"},
		{"descriptors taken", 2048, 1024, " is not below FD_SETSIZE (1024)\n"},
	};
	// Each row adds its kind and its outcome, and the loop at the end wants all four combinations.
	// If the relay came to need more or fewer descriptors, so that one kind only started or only
	// stopped, the test would fail and the table would need new numbers.
	std::set<std::string> outcomes;
	for (const Limit &l : limits) {
		SCOPED_TRACE(testing::Message() << l.name << " " << l.nofile << " " << l.taken_below);
		// The sum differs in every row, from 4 to 9 and then 3064 to 3072 in steps of two, so a
		// link found after a refusal cannot come from an earlier row.
		const std::string a = path("a" + std::to_string(l.nofile + l.taken_below));
		const std::string b = path("b" + std::to_string(l.nofile + l.taken_below));
		Launch launch = with_args({a, b});
		launch.nofile = l.nofile;
		launch.taken_below = l.taken_below;
		Relay relay(launch);
		const std::string line = relay.announce();
		// An empty announce line is taken as a stop. A relay that did start must carry bytes, and
		// may print at most one line of warning.
		if (!line.empty()) {
			outcomes.insert(std::string(l.name) + " started");
			EXPECT_EQ(line, announce_line(a, b));
			expect_carried_both_ways(a, b);
			const std::string warning = relay.stderr_text();
			EXPECT_LE(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
			continue;
		}
		outcomes.insert(std::string(l.name) + " stopped");
		EXPECT_EQ(relay.wait_exit(), 1);
		const std::string message = relay.stderr_text();
		EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
		EXPECT_NE(message.find(l.refusal), std::string::npos) << message;
		EXPECT_EQ(relay.stdout_rest(), "");
		EXPECT_FALSE(exists(a));
	}
	for (const char *name : {"RLIMIT_NOFILE", "descriptors taken"})
		for (const char *outcome : {" started", " stopped"})
			EXPECT_EQ(outcomes.count(name + std::string(outcome)), 1u) << name << outcome;
}

struct Unwatched {
	const char *name;
	const char *fault;
	const char *warning;
};

class WithoutInotify : public testing::TestWithParam<Unwatched> {};

// A user's inotify instances or watches can run out (128 instances by default); only
// the lifting of abandoned locks needs them.
TEST_P(WithoutInotify, WarnsOnceAndStillCarriesBytes)
{
	const std::string dir = temp_dir();
	Launch launch = with_fault(GetParam().fault);
	launch.args = {dir + "/a", dir + "/b"};
	Relay relay(launch);
	ASSERT_EQ(relay.announce(), announce_line(dir + "/a", dir + "/b"));
	expect_carried_both_ways(dir + "/a", dir + "/b");
	EXPECT_EQ(relay.stderr_text(), GetParam().warning);
}

// Each warning is the relay's whole standard error. The reasons are the system's texts for EMFILE
// and ENOSPC, the errors inotify gives when instances or watches run out.
const Unwatched unwatched[] = {
	{"NoInstanceLeft", "no-inotify",
	 "inotify_init1: Too many open files; locks that departed clients leave will not be lifted\n"},
	{"NoWatchLeft", "no-watches",
	 "inotify_add_watch: No space left on device; locks that departed clients leave will not be lifted\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WithoutInotify, testing::ValuesIn(unwatched), case_name<Unwatched>);

// A client that opens its end the moment it reads the line must lose nothing.
TEST_F(Startup, FirstBytesAfterTheAnnounceArrive)
{
	// Losing the first bytes would be a matter of timing, so one round would prove little. In
	// each, "first" is sent before the second end is open and has to wait for its reader.
	for (int round = 0; round < 20; ++round) {
		SCOPED_TRACE(testing::Message() << "round " << round);
		Relay relay;
		auto ends = relay.ends();
		Client a(ends[0]);
		a.send("first");
		Client b(ends[1]);
		b.send("words");
		ASSERT_EQ(b.receive(5), "first");
		ASSERT_EQ(a.receive(5), "words");
	}
}

// The two ways differ in their danger. A closed stream frees its number, which a later open may be
// given, so messages could land in a terminal or a file. A pipe without a reader makes a write
// raise SIGPIPE, which by default ends the process.
struct Streams {
	const char *name;
	std::vector<int> closed;     // standard streams the relay starts without
	std::vector<int> abandoned;  // on a pipe whose reader has gone
};

class StandardStreams : public testing::TestWithParam<Streams> {};

// Each start forces one write error, so that a message has to go somewhere.
TEST_P(StandardStreams, ClosedOrAbandonedLoseOnlyTheirMessages)
{
	const Streams &c = GetParam();
	const std::string dir = temp_dir();
	const std::string first = dir + "/a";
	const std::string second = dir + "/b";
	Launch launch = with_fault("write=-1");
	launch.args = {first, second};
	launch.closed = c.closed;
	launch.abandoned = c.abandoned;
	Relay relay(launch);
	// The announce line cannot serve as the signal here, as standard output may be closed or
	// abandoned; the links are what shows that the relay is up.
	ASSERT_TRUE(wait_until([&] { return exists(first) && exists(second); })) << relay.stderr_text();
	Client a(first);
	Client b(second);
	// These ten bytes are there to be lost to the forced write error. They share no character with
	// "ping", so any of them that did arrive would show in the comparison below.
	a.send("0123456789");
	const std::string got = ping_until_carried(a, b);
	std::string pings;
	// Whole pings are added until they are at least as long as what was read. Eight bytes are
	// compared with "pingping"; six would be too, and fail, since a ping cut short is an error.
	// Nothing read would match nothing, hence the check for an empty string.
	while (pings.size() < got.size())
		pings += "ping";
	ASSERT_NE(got, "") << "the relay carries nothing";
	EXPECT_EQ(got, pings) << "the second end read what nobody sent";
	b.send("back");
	EXPECT_EQ(a.receive_until("back"), "back") << "the first end read what nobody sent";
	EXPECT_EQ(relay.wait_exit(milliseconds(0)), -1) << "the relay has gone";
	auto in = [](const std::vector<int> &fds, int fd) { return std::find(fds.begin(), fds.end(), fd) != fds.end(); };
	if (!in(c.closed, 2) && !in(c.abandoned, 2)) {
		// Pings sent before the failed chunk was read may have joined it: br is 10 or more.
		const std::string errors = relay.stderr_text();
		EXPECT_EQ(errors.rfind("Write error, br=", 0), 0u) << errors;
		// " bw=-1" and its newline are 7 characters, so the first match must also be the end of
		// the text: exactly one error was reported, and nothing after it.
		EXPECT_EQ(errors.find(" bw=-1\n"), errors.size() - 7) << errors;
	}
	if (!in(c.closed, 1) && !in(c.abandoned, 1)) {
		EXPECT_EQ(relay.stdout_rest(), "(" + first + ") <=> (" + second + ")\n");
	}
}

const Streams streams[] = {
	{"StdoutClosed", {1}, {}},
	{"StderrClosed", {2}, {}},
	{"StdoutAndStderrClosed", {1, 2}, {}},
	{"AllThreeClosed", {0, 1, 2}, {}},
	{"StdoutReaderGone", {}, {1}},
	{"StderrReaderGone", {}, {2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StandardStreams, testing::ValuesIn(streams), case_name<Streams>);

struct Notify {
	const char *name;
	bool abstract;  // an @name, as systemd may give, else a path
	bool listening;
};

class Readiness : public testing::TestWithParam<Notify> {};

// A unit of Type=notify counts as started once the relay says READY=1; by then its
// links must exist and its line be out. A notification that fails is only a warning.
TEST_P(Readiness, IsToldOnceTheLinksExistAndTheLineIsOut)
{
	const Notify &n = GetParam();
	const std::string dir = temp_dir();
	const std::string name = dir + "/notify";
	const std::string address = n.abstract ? "@" + name : name;
	const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(listener, 0) << strerror(errno);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	// For an abstract name the first byte of sun_path stays zero, which is how Linux tells it from
	// a path; the "@" in the environment variable stands for that byte.
	memcpy(addr.sun_path + (n.abstract ? 1 : 0), name.data(), name.size());
	// An abstract name is as long as the address length says, and trailing zeros would count as
	// part of it, so the full structure size would bind another name. address already counts the
	// "@": a name of 20 characters gives the offset of sun_path plus 21.
	const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + address.size());
	if (n.listening) {
		ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), len), 0) << strerror(errno);
	}
	Launch launch = with_args({dir + "/a", dir + "/b"});
	launch.env = {"NOTIFY_SOCKET=" + address};
	Relay relay(launch);
	const std::string line = announce_line(dir + "/a", dir + "/b") + "\n";
	// Nothing was bound, so the path does not exist and the reason is "No such file or directory".
	// An abstract name nobody has bound would be refused with a different error.
	if (!n.listening) {
		EXPECT_EQ(relay.wait_stderr_lines(1), "Cannot notify systemd: " + address + ": No such file or directory\n");
		EXPECT_EQ(relay.stdout_rest(), line);
		expect_carried_both_ways(dir + "/a", dir + "/b");
		close(listener);
		return;
	}
	struct pollfd p = {listener, POLLIN, 0};
	// Polling first puts a limit on the wait; a bare recv would hang for good if no notification
	// came.
	ASSERT_EQ(poll(&p, 1, static_cast<int>(patience.count())), 1) << "no notification";
	char got[64] = {};
	// A datagram arrives whole, so one recv of 7 bytes is the entire message. Reading one byte
	// less than the zeroed buffer holds leaves a terminator for the string comparison.
	EXPECT_EQ(recv(listener, got, sizeof got - 1, 0), 7);
	EXPECT_STREQ(got, "READY=1");
	// The links are looked at with no waiting, since they must already be there when the
	// notification is.
	EXPECT_TRUE(is_pts(link_target(dir + "/a")) && is_pts(link_target(dir + "/b")));
	EXPECT_EQ(relay.stdout_rest(), line);
	EXPECT_EQ(relay.stderr_text(), "");
	close(listener);
}

const Notify notifies[] = {
	{"ToAPath", false, true},
	{"ToAnAbstractName", true, true},
	{"ThatNobodyHearsIsAWarning", false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Readiness, testing::ValuesIn(notifies), case_name<Notify>);

} // namespace
} // namespace wp
