// SPDX-License-Identifier: ISC
#include "clients.h"

#include <random>

#include <asm/termbits.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace wp {

// Drives the two ends of a relay from the client side: opens them as terminals, moves bytes under
// deadlines, probes who holds them, and starts helper programs and whole relays for the tests.
// Trouble in sending is recorded as a test failure, while the receiving calls return what arrived
// and leave the judging to the caller. Pair brings up a relay and then a client on each end;
// Control talks to the relay's socket in lines. Descriptors opened by a class here are closed by
// its destructor.
Client::Client(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY))
{
	if (fd_ < 0)
		ADD_FAILURE() << "open " << path << ": " << strerror(errno);
}

Client::~Client()
{
	close(fd_);
}

// Waits for room before each write, so that an end that takes nothing fails the test, not hangs it.
void Client::send(const std::string &bytes)
{
	const auto deadline = Clock::now() + patience;
	size_t done = 0;
	while (done < bytes.size()) {
		struct pollfd p = {fd_, POLLOUT, 0};
		if (poll(&p, 1, remaining_ms(deadline)) != 1) {
			ADD_FAILURE() << "the end took " << done << " of " << bytes.size() << " bytes in time";
			return;
		}
		ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
		if (n < 0) {
			ADD_FAILURE() << "write: " << strerror(errno);
			return;
		}
		// A write may take fewer bytes than offered, so the next round goes on from here.
		done += static_cast<size_t>(n);
	}
}

void set_speed(int fd, unsigned speed, bool two_stop_bits)
{
	struct termios2 t {};
	ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0) << strerror(errno);
	// BOTHER lies within the CBAUD mask, so the old speed bits must go before it is set. Clearing
	// CSTOPB too makes false mean one stop bit, whatever was set before.
	t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CSTOPB);
	t.c_cflag |= BOTHER | (two_stop_bits ? CSTOPB : 0);
	t.c_ispeed = t.c_ospeed = speed;
	ASSERT_EQ(ioctl(fd, TCSETS2, &t), 0) << strerror(errno);
}

std::string Client::receive(size_t n, milliseconds limit)
{
	auto deadline = Clock::now() + limit;
	std::string got;
	while (got.size() < n && Clock::now() < deadline) {
		struct pollfd p = {fd_, POLLIN, 0};
		if (poll(&p, 1, remaining_ms(deadline)) <= 0)
			continue;
		// Asks for no more than is missing, so bytes beyond n stay queued for the next call: with
		// n = 4 and one byte in hand, it reads at most 3.
		std::string chunk(n - got.size(), '\0');
		ssize_t k = read(fd_, &chunk[0], chunk.size());
		if (k <= 0)
			break;
		got.append(chunk, 0, static_cast<size_t>(k));
	}
	return got;
}

std::string Client::receive_until(const std::string &marker, milliseconds limit)
{
	std::string got;
	auto ends_with_marker = [&](const std::string &s) {
		// The length is checked first because the unsigned subtraction would wrap on a shorter
		// string.
		return s.size() >= marker.size() && s.compare(s.size() - marker.size(), marker.size(), marker) == 0;
	};
	read_until(fd_, got, ends_with_marker, limit);
	return got;
}

std::string ping_until_carried(Client &from, Client &to)
{
	std::string got;
	auto deadline = Clock::now() + patience;
	// Searches all that has come so far, since one "ping" may be split over two rounds, as "pi"
	// and then "ng".
	while (got.find("ping") == std::string::npos && Clock::now() < deadline) {
		from.send("ping");
		got += to.receive(4, milliseconds(250));
	}
	return got;
}

bool wait_holds_open(pid_t pid, const std::string &path, milliseconds limit)
{
	char resolved[PATH_MAX];
	// The links in /proc name the real file, so a symbolic link to an end would never match
	// unresolved. A path that does not resolve gives false at once, without waiting.
	if (realpath(path.c_str(), resolved) == nullptr)
		return false;
	const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
	return wait_until(
		[&] {
			// Looks at descriptors 0 to 63; numbers not in use make readlink fail and are passed
			// over.
			for (int fd = 0; fd < 64; ++fd) {
				char target[PATH_MAX];
				ssize_t n = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
				if (n > 0 && std::string(target, static_cast<size_t>(n)) == resolved)
					return true;
			}
			return false;
		},
		limit);
}

size_t open_descriptors(pid_t pid)
{
	size_t n = 0;
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (d == nullptr)
		return 0;
	// Skips "." and ".."; the comparison adds 1 for each other entry.
	while (const struct dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

} // namespace wp

namespace wp {

// process_ is declared before locked_, so the program is running when its first line is read. Any
// line but "locked" leaves locked_ false.
Locker::Locker(const std::string &end, const std::vector<std::string> &words)
	: process_([&] {
		  Launch lock = command("python3", {client_script("lock_end.py"), end});
		  lock.args.insert(lock.args.end(), words.begin(), words.end());
		  return lock;
	  }()),
	  locked_(process_.line() == "locked")
{
}

bool Locker::end(int signal)
{
	kill(process_.pid(), signal);
	return process_.wait_exit() != -1;
}

// The links' paths go after the options. The lambda reads first and second, so both must stay
// declared before relay.
Pair::Pair(const std::vector<std::string> &options)
	: relay([&] {
		  std::vector<std::string> args = options;
		  args.insert(args.end(), {first, second});
		  return with_args(args);
	  }())
{
}

int open_error(const std::string &path)
{
	// O_NONBLOCK keeps the open from waiting for a carrier.
	const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

// A refused open is no close to be told of.
bool stays_refused(const std::string &path, milliseconds span, int also)
{
	const auto end = Clock::now() + span;
	while (Clock::now() < end) {
		// An open that succeeds gives 0 and so ends the watch with false, unless `also` is 0.
		const int error = open_error(path);
		if (error != EBUSY && error != also)
			return false;
		std::this_thread::sleep_for(milliseconds(10));
	}
	return true;
}

Launch trickle_reader(const std::string &end, const std::string &to, int bytes)
{
	const std::string loop = bytes == 0 ? "while :" : "for _ in $(seq " + std::to_string(bytes) + ")";
	const std::string rest = bytes == 0 ? "" : "; exec cat";
	// sh takes the words after the script as $0 and $1, so the paths are never parsed as shell
	// code. With bytes = 6 the slow part lasts about 3 seconds, then cat takes over.
	return command("sh", {"-c", "exec <\"$0\" >\"$1\"; " + loop + "; do dd bs=1 count=1 status=none; sleep 0.5; done" + rest,
			      end, to});
}

Control::Control(const std::string &path)
{
	fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
	EXPECT_EQ(connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
}

Control::~Control()
{
	close(fd_);
}

std::string Control::ask(const std::string &line)
{
	const std::string out = line + "\n";
	// With MSG_NOSIGNAL a closed peer fails this check instead of killing the test by SIGPIPE.
	EXPECT_EQ(send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
	std::string got;
	char c = 0;
	// Reads byte by byte so that nothing after the newline is taken from the next answer.
	while (read(fd_, &c, 1) == 1 && c != '\n')
		got += c;
	return got;
}

std::vector<std::string> Control::ask_many(const std::string &lines, size_t answers)
{
	EXPECT_EQ(send(fd_, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
	// The last element is the line still being filled, hence the loop runs until there is one more
	// than `answers`: for 2, "ok\nok\n" gives "ok", "ok" and an empty one, dropped at the end.
	std::vector<std::string> got(1);
	char bytes[4096];
	const auto start = Clock::now();
	while (got.size() <= answers && Clock::now() - start < patience) {
		struct pollfd p = {fd_, POLLIN, 0};
		if (poll(&p, 1, 1000) <= 0)
			continue;
		const ssize_t n = read(fd_, bytes, sizeof bytes);
		if (n <= 0)
			break;
		for (ssize_t k = 0; k < n; ++k)
			if (bytes[k] == '\n')
				got.emplace_back();
			else
				got.back() += bytes[k];
	}
	got.pop_back();  // the line under way
	return got;
}

double since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string break_rounds(bool paced, int rounds, const std::vector<std::string> &args)
{
	const char *replay = getenv("WIREPAIR_SEED");
	const unsigned long seed = replay != nullptr ? strtoul(replay, nullptr, 10) : std::random_device{}();
	const std::string dir = temp_dir();
	std::vector<std::string> argv{dir + "/first", dir + "/second", "--", "/usr/bin/python3",
				      client_script("breaks.py"), std::to_string(rounds), std::to_string(seed)};
	argv.insert(argv.end(), args.begin(), args.end());
	// --pace must come before "--" to reach the relay, while --speed goes last, to the script.
	if (paced) {
		argv.insert(argv.begin(), "--pace");
		argv.insert(argv.end(), {"--speed", "921600"});
	}
	Relay relay(with_args(argv));
	relay.announce();
	relay.wait_exit(std::chrono::minutes(40));
	std::string said = relay.stdout_rest();
	// Without its newline a good run compares equal to "ok"; anything on standard error is
	// appended and breaks that match.
	if (!said.empty() && said.back() == '\n')
		said.pop_back();
	return said + relay.stderr_text();
}

} // namespace wp
