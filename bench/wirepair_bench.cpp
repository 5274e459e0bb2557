// SPDX-License-Identifier: ISC
// Measures a relay between two serial-port paths, as two clients see it.
//
// usage: wirepair_bench [--bytes N] [--trips N] [--pid PID] A B   (B may be tcp:HOST:PORT)
//        wirepair_bench [--bytes N] [--trips N] --bare
//        wirepair_bench --pacing --pid PID A B
//        wirepair_bench --intake --bytes N A B
//        wirepair_bench --serial [--parmrk] --pid PID A B
// Prints one CSV row: oneway_MBps,duplex_MBps,rtt_median_us,rtt_p99_us,
// cpu_s_per_100MB,peak_rss_kB,quiet_wakeups,serial_cpu_pct,reopen_first_byte_us,
// trickle_ping_ms. Those of the relay's own process need --pid and are empty
// without it; --bare measures one pseudo-terminal with no relay, the kernel's
// own cost of one hop, and leaves out what needs two ends. --pacing measures
// a relay started with --pace instead: rate_9600,rate_115200 (achieved over
// nominal), late_median_ms,late_p99_ms (each byte against its wire time, both
// speeds), cpu_9600_pct. --intake measures text one way to a B that reads
// with PARMRK off and then on: plain_MBps,parmrk_MBps. With B a TCP server, its
// client is the second end, and what needs B reopened is left out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "probe.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t block = 4096;

[[noreturn]] void die(const char *what)
{
	perror(what);
	exit(2);
}

const wp::Stream stream(1);

int open_raw(const char *path)
{
	int fd = open(path, O_RDWR | O_NOCTTY);
	if (fd < 0)
		die(path);
	struct termios t {};
	tcgetattr(fd, &t);
	cfmakeraw(&t);
	tcsetattr(fd, TCSANOW, &t);
	return fd;
}

// "tcp:HOST:PORT": a client of the relay's network end, as a TCP peer would be.
int connect_tcp(const char *address)
{
	std::string s = address + 4;
	const size_t colon = s.rfind(':');
	struct addrinfo hints {};
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *found = nullptr;
	if (colon == std::string::npos || getaddrinfo(s.substr(0, colon).c_str(), s.substr(colon + 1).c_str(), &hints, &found) != 0)
		die(address);
	const int fd = socket(found->ai_family, SOCK_STREAM, 0);
	for (int tries = 0; fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) < 0; ++tries) {
		if (tries > 100)
			die("connect");
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	const int on = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
	freeaddrinfo(found);
	return fd;
}

// An hour: a relay that stops carrying shows up as a stall, never as a figure.
Clock::time_point far_off()
{
	return Clock::now() + std::chrono::hours(1);
}

void send_stream(int fd, size_t n)
{
	if (!wp::send_stream(fd, stream, n, far_off()))
		die("write");
}

// Exits with a message at the first byte that is not the one sent there.
void receive_stream(int fd, size_t n)
{
	std::atomic<size_t> checked{0};
	const std::string fault = wp::check_stream(fd, stream, n, far_off(), checked);
	if (!fault.empty()) {
		fprintf(stderr, "wirepair_bench: %s\n", fault.c_str());
		exit(3);
	}
}

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

double one_way(int a, int b, size_t n)
{
	auto start = Clock::now();
	std::thread writer(send_stream, a, n);
	receive_stream(b, n);
	writer.join();
	return static_cast<double>(n) / seconds_since(start) / 1e6;
}

double duplex(int a, int b, size_t n)
{
	auto start = Clock::now();
	std::thread wa(send_stream, a, n);
	std::thread wb(send_stream, b, n);
	std::thread rb(receive_stream, b, n);
	receive_stream(a, n);
	rb.join();
	wa.join();
	wb.join();
	return static_cast<double>(2 * n) / seconds_since(start) / 1e6;
}

std::vector<double> round_trips(int a, int b, int trips)
{
	std::vector<double> us;
	char c = 'p';
	for (int i = 0; i < trips; ++i) {
		auto start = Clock::now();
		if (write(a, &c, 1) != 1 || read(b, &c, 1) != 1 || write(b, &c, 1) != 1 || read(a, &c, 1) != 1)
			die("ping-pong");
		us.push_back(seconds_since(start) * 1e6);
	}
	std::sort(us.begin(), us.end());
	return us;
}

// A relay that cannot be read any more has gone: no figure from it would mean anything.
template <typename Figure> Figure relay_figure(Figure value)
{
	if (value < 0)
		die("/proc/PID");
	return value;
}

// B reads as a client that checks parity and wants its errors marked.
void mark_errors(int b)
{
	struct termios t {};
	if (tcgetattr(b, &t) < 0)
		die("tcgetattr");
	t.c_iflag |= PARMRK | INPCK;
	if (tcsetattr(b, TCSANOW, &t) < 0)
		die("tcsetattr");
}

// Relay CPU, in percent, while A sends a serial-like stream (64 bytes every 5 ms) to B.
double serial_cpu(int pid, int a, int b)
{
	constexpr int writes = 600;
	std::thread reader([&] {
		std::vector<char> buf(64);
		for (size_t got = 0; got < 64 * writes;) {
			ssize_t k = read(b, buf.data(), buf.size());
			if (k <= 0)
				die("read");
			got += static_cast<size_t>(k);
		}
	});
	const double before = relay_figure(wp::cpu_seconds(pid));
	auto start = Clock::now();
	const std::string line(64, 's');
	for (int i = 0; i < writes; ++i) {
		if (write(a, line.data(), line.size()) != 64)
			die("write");
		std::this_thread::sleep_until(start + std::chrono::milliseconds(5 * (i + 1)));
	}
	reader.join();
	return (relay_figure(wp::cpu_seconds(pid)) - before) / seconds_since(start) * 100;
}

// Median microseconds from A's write to B's read, B opened afresh each time.
double reopen_first_byte(const char *path_b, int a, int &b)
{
	std::vector<double> us;
	char c = 'r';
	for (int i = 0; i < 40; ++i) {
		close(b);
		b = open_raw(path_b);
		auto start = Clock::now();
		if (write(a, &c, 1) != 1 || read(b, &c, 1) != 1)
			die("reopen");
		us.push_back(seconds_since(start) * 1e6);
	}
	std::sort(us.begin(), us.end());
	return us[us.size() / 2];
}

// Median milliseconds of a ping from B to A while A pours at B, whose reader
// takes one byte every half second; a ping held up for 10 s counts as 10 s and
// ends the count. Leaves B's way full: run it last.
double trickle_ping(int a, int b)
{
	std::atomic<bool> on{true};
	fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
	std::thread pour([&] {
		const std::string junk(block, 'j');
		while (on) {
			if (write(a, junk.data(), junk.size()) < 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	});
	std::thread trickle([&] {
		char c = 0;
		while (on) {
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
			if (read(b, &c, 1) != 1)
				die("trickle");
		}
	});
	std::vector<double> ms;
	for (int i = 0; i < 20; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		auto start = Clock::now();
		char c = 'p';
		if (write(b, &c, 1) != 1)
			die("ping");
		// A holds the pings alone: the pour only writes there.
		struct pollfd p = {a, POLLIN, 0};
		const int ready = poll(&p, 1, 10000);
		if (ready < 0 || (ready == 1 && read(a, &c, 1) != 1))
			die("ping");
		ms.push_back(seconds_since(start) * 1e3);
		if (ready == 0)
			break;
	}
	on = false;
	pour.join();
	trickle.join();
	std::sort(ms.begin(), ms.end());
	return ms[ms.size() / 2];
}

struct Paced {
	double rate;  // achieved over nominal
	double cpu_pct;
};

// A sends n bytes at once at `speed`; each byte B reads is late by the time since
// its wire time, counted from the send.
Paced paced_stream(int pid, int a, int b, speed_t speed, double baud, size_t n, std::vector<double> &late_ms)
{
	struct termios t {};
	tcgetattr(a, &t);
	cfsetospeed(&t, speed);
	cfsetispeed(&t, speed);
	tcsetattr(a, TCSANOW, &t);
	const double byte_s = 10 / baud;
	const double cpu_before = relay_figure(wp::cpu_seconds(pid));
	const auto start = Clock::now();
	std::thread writer(send_stream, a, n);
	std::vector<char> buf(4096);
	double last = 0;
	for (size_t got = 0; got < n;) {
		const ssize_t k = read(b, buf.data(), buf.size());
		if (k <= 0)
			die("read");
		last = seconds_since(start);
		for (ssize_t i = 0; i < k; ++i, ++got)
			late_ms.push_back((last - static_cast<double>(got + 1) * byte_s) * 1e3);
	}
	writer.join();
	const double cpu = relay_figure(wp::cpu_seconds(pid)) - cpu_before;
	return {static_cast<double>(n) * byte_s / last, cpu / last * 100};
}

int pacing(int pid, int a, int b)
{
	std::vector<double> late;
	const Paced slow = paced_stream(pid, a, b, B9600, 9600, 1920, late);
	const Paced fast = paced_stream(pid, a, b, B115200, 115200, 23040, late);
	std::sort(late.begin(), late.end());
	printf("%.4f,%.4f,%.3f,%.3f,%.3f\n", slow.rate, fast.rate, late[late.size() / 2], late[late.size() * 99 / 100],
	       slow.cpu_pct);
	return 0;
}

} // namespace

// Text, which PARMRK leaves as it is, so that only the count need be checked.
double text_one_way(int a, int b, size_t n, bool parmrk)
{
	struct termios t {};
	tcgetattr(b, &t);
	t.c_iflag = parmrk ? (t.c_iflag | PARMRK) : (t.c_iflag & ~static_cast<tcflag_t>(PARMRK));
	tcsetattr(b, TCSANOW, &t);
	const auto start = Clock::now();
	std::thread writer([a, n] {
		const std::string text(block, 'x');
		for (size_t sent = 0; sent < n;) {
			const ssize_t put = write(a, text.data(), std::min(block, n - sent));
			if (put <= 0)
				die("write");
			sent += static_cast<size_t>(put);
		}
	});
	std::vector<char> got(block);
	for (size_t taken = 0; taken < n;) {
		const ssize_t r = read(b, got.data(), got.size());
		if (r <= 0)
			die("read");
		taken += static_cast<size_t>(r);
	}
	writer.join();
	return static_cast<double>(n) / seconds_since(start) / 1e6;
}

int main(int argc, char **argv)
{
	size_t bytes = 100000000;
	int trips = 2000;
	int pid = 0;
	bool bare = false;
	bool paced = false;
	bool serial_only = false;
	bool parmrk = false;
	bool intake = false;
	std::vector<const char *> paths;
	for (int i = 1; i < argc; ++i) {
		std::string arg = argv[i];
		if (arg == "--bytes" && i + 1 < argc)
			bytes = strtoull(argv[++i], nullptr, 10);
		else if (arg == "--trips" && i + 1 < argc)
			trips = atoi(argv[++i]);
		else if (arg == "--pid" && i + 1 < argc)
			pid = atoi(argv[++i]);
		else if (arg == "--bare")
			bare = true;
		else if (arg == "--pacing")
			paced = true;
		else if (arg == "--serial")
			serial_only = true;
		else if (arg == "--parmrk")
			parmrk = true;
		else if (arg == "--intake")
			intake = true;
		else
			paths.push_back(argv[i]);
	}
	int a = -1;
	int b = -1;
	if (bare) {
		b = posix_openpt(O_RDWR | O_NOCTTY);
		if (b < 0 || grantpt(b) < 0 || unlockpt(b) < 0)
			die("posix_openpt");
		a = open_raw(ptsname(b));
	} else if (paths.size() == 2) {
		a = open_raw(paths[0]);
		b = strncmp(paths[1], "tcp:", 4) == 0 ? connect_tcp(paths[1]) : open_raw(paths[1]);
	} else {
		fprintf(stderr, "usage: wirepair_bench [--bytes N] [--trips N] [--pid PID] A B | --bare | --pacing --pid PID A B |\n"
				"       --serial [--parmrk] --pid PID A B | --intake [--bytes N] A B\n");
		return 2;
	}
	if (paced)
		return pid > 0 ? pacing(pid, a, b) : 2;
	if (intake) {
		const double plain = text_one_way(a, b, bytes, false);
		printf("%.1f,%.1f\n", plain, text_one_way(a, b, bytes, true));
		return 0;
	}
	if (serial_only && pid > 0) {
		if (parmrk)
			mark_errors(b);
		printf("%.2f\n", serial_cpu(pid, a, b));
		return 0;
	}

	long quiet = -1;
	if (pid > 0) {
		// Both clients open and silent: a relay that polls shows up here. The opens
		// themselves wake it once each, so they are let settle first.
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		long before = relay_figure(wp::wakeups(pid));
		std::this_thread::sleep_for(std::chrono::seconds(2));
		quiet = relay_figure(wp::wakeups(pid)) - before;
	}
	double cpu_before = pid > 0 ? relay_figure(wp::cpu_seconds(pid)) : 0;
	double oneway = one_way(a, b, bytes);
	double both = duplex(a, b, bytes);
	double cpu = pid > 0 ? relay_figure(wp::cpu_seconds(pid)) - cpu_before : 0;
	std::vector<double> rtt = round_trips(a, b, trips);
	double median = rtt[rtt.size() / 2];
	double p99 = rtt[rtt.size() * 99 / 100];

	printf("%.1f,%.1f,%.1f,%.1f,", oneway, both, median, p99);
	if (bare) {
		printf(",,,,,\n");
		return 0;
	}
	if (pid > 0)
		printf("%.3f,%ld,%ld,%.2f,", cpu * 1e8 / static_cast<double>(3 * bytes), relay_figure(wp::status_field(pid, "VmHWM")), quiet,
		       serial_cpu(pid, a, b));
	else
		printf(",,,,");
	if (strncmp(paths[1], "tcp:", 4) == 0) {
		printf(",%.1f\n", trickle_ping(a, b));
		return 0;
	}
	const double reopen = reopen_first_byte(paths[1], a, b);
	printf("%.1f,%.1f\n", reopen, trickle_ping(a, b));
	return 0;
}
