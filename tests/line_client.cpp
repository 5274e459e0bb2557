// SPDX-License-Identifier: ISC
// A line client of the build's own kind, run as a command of the other build's relay
// too: a 32-bit caller under the 64-bit relay, and the reverse.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int open_end(const char *name)
{
	const char *path = getenv(name);
	const int fd = path == nullptr ? -1 : open(path, O_RDWR | O_NOCTTY);
	if (fd < 0)
		printf("open %s: %s\n", name, strerror(errno));
	return fd;
}

bool shows(int fd, int want)
{
	int bits = 0;
	if (ioctl(fd, TIOCMGET, &bits) < 0) {
		printf("TIOCMGET: %s\n", strerror(errno));
		return false;
	}
	constexpr int inputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI;
	if ((bits & inputs) != want)
		printf("the second end shows %#x, not %#x\n", bits & inputs, want);
	return (bits & inputs) == want;
}

const int read_only = 0x5a5a5a5a;

// An answer where the caller could not write, or a request it could not read,
// fails with EFAULT as from a driver, and changes nothing.
bool refuses_memory_it_cannot_use(int fd)
{
	void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED || none == MAP_FAILED) {
		printf("mmap: %s\n", strerror(errno));
		return false;
	}
	struct {
		const char *what;
		unsigned long request;
		const void *at;
	} const cases[] = {
		{"TIOCMGET into a const int", TIOCMGET, &read_only},
		{"TIOCMGET into code", TIOCMGET, reinterpret_cast<const void *>(&refuses_memory_it_cannot_use)},
		{"TIOCGICOUNT into a read-only page", TIOCGICOUNT, page},
		{"TIOCMSET from a page with no access", TIOCMSET, none},
		{"TIOCMGET across the end of a page", TIOCMGET, static_cast<char *>(page) - 2},
	};
	bool ok = true;
	for (const auto &c : cases) {
		errno = 0;
		if (ioctl(fd, c.request, c.at) == 0 || errno != EFAULT) {
			printf("%s: %s\n", c.what, errno == 0 ? "succeeded" : strerror(errno));
			ok = false;
		}
	}
	const char *bytes = static_cast<const char *>(page);
	for (int k = 0; k < 4096; ++k)
		ok = ok && bytes[k] == 0;
	if (read_only != 0x5a5a5a5a || !ok) {
		printf("read-only memory was written\n");
		ok = false;
	}
	return ok;
}

constexpr long page = 4096;
constexpr unsigned char laid = 0x5a;

// Pages as the cases need them: read-write, none, read-write, read-only, write-only
// (readable too on x86, as the kernel finds it), no access.
char *lay_out_pages()
{
	auto *pages = static_cast<char *>(mmap(nullptr, 6 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (pages == MAP_FAILED || munmap(pages + page, page) < 0 || mprotect(pages + 3 * page, page, PROT_READ) < 0 ||
	    mprotect(pages + 4 * page, page, PROT_WRITE) < 0 || mprotect(pages + 5 * page, page, PROT_NONE) < 0) {
		printf("laying out pages: %s\n", strerror(errno));
		return nullptr;
	}
	return pages;
}

constexpr long writable_pages[] = {0, 2, 4};

void lay(char *pages, unsigned char byte)
{
	for (const long k : writable_pages)
		memset(pages + k * page, byte, page);
}

// Which bytes of the writable pages are no longer `byte`.
std::vector<bool> changed_since(const char *pages, unsigned char byte)
{
	std::vector<bool> changed;
	for (const long k : writable_pages)
		for (long at = 0; at < page; ++at)
			changed.push_back(static_cast<unsigned char>(pages[k * page + at]) != byte);
	return changed;
}

struct Answer {
	int result;
	int error;
	std::vector<bool> changed;
};

Answer ask(int fd, unsigned long request, char *pages, char *at, unsigned char byte)
{
	lay(pages, byte);
	errno = 0;
	const int result = ioctl(fd, request, at);
	const int error = errno;
	return {result, error, changed_since(pages, byte)};
}

// Each request the relay answers meets every kind of pointer beside one that the
// kernel answers itself and that moves an int the same way (put_user, get_user):
// the results and the bytes written must be the same. A read finds 0, N_TTY.
bool answers_pointers_as_the_kernel(int fd)
{
	char *pages = lay_out_pages();
	if (pages == nullptr)
		return false;
	const struct {
		const char *what;
		char *at;
	} places[] = {
		{"an int", pages + 16},
		{"an int running into an unmapped page", pages + page - 2},
		{"an int running into a read-only page", pages + 3 * page - 2},
		{"a read-only page", pages + 3 * page},
		{"a write-only page", pages + 4 * page},
		{"an int running from a write-only page into one with no access", pages + 5 * page - 2},
		{"a page with no access", pages + 5 * page},
		{"NULL", nullptr},
		{"the top of the address space", reinterpret_cast<char *>(~static_cast<uintptr_t>(0) - 1)},
	};
	const struct {
		const char *relays;
		unsigned long request;
		const char *kernels;
		unsigned long kernel_request;
		unsigned char byte;
	} pairs[] = {
		{"TIOCMGET", TIOCMGET, "TIOCINQ", TIOCINQ, laid},
		{"TIOCMBIS", TIOCMBIS, "TIOCSETD", TIOCSETD, 0},
	};
	bool ok = true;
	for (const auto &p : pairs)
		for (const auto &place : places) {
			const Answer relay = ask(fd, p.request, pages, place.at, p.byte);
			const Answer kernel = ask(fd, p.kernel_request, pages, place.at, p.byte);
			if (relay.result != kernel.result || relay.error != kernel.error || relay.changed != kernel.changed) {
				printf("%s at %s: %d (%s)%s, where %s gives %d (%s)\n", p.relays, place.what, relay.result,
				       strerror(relay.error), relay.changed == kernel.changed ? "" : ", writing other bytes",
				       p.kernels, kernel.result, strerror(kernel.error));
				ok = false;
			}
		}
	return ok;
}

void on_alarm(int) {}

// With no line to wait on, a wait lasts until a signal, as a driver's does.
bool waits_for_nothing_until_a_signal(int fd)
{
	struct sigaction sa {};
	sa.sa_handler = on_alarm;  // no SA_RESTART: the wait is interrupted
	sigaction(SIGALRM, &sa, nullptr);
	const struct itimerval in {{0, 0}, {0, 300000}};
	setitimer(ITIMER_REAL, &in, nullptr);
	const int result = ioctl(fd, TIOCMIWAIT, 0);
	if (result == 0 || errno != EINTR) {
		printf("TIOCMIWAIT 0: %s\n", result == 0 ? "returned" : strerror(errno));
		return false;
	}
	return true;
}

// Many threads wait on the second end's DSR; one change of the first end's DTR ends each wait.
bool wakes_every_waiter(int a, int b, int waiters)
{
	std::vector<std::thread> threads;
	std::vector<int> results(static_cast<size_t>(waiters), -2);
	for (int k = 0; k < waiters; ++k)
		threads.emplace_back([&, k] { results[static_cast<size_t>(k)] = ioctl(b, TIOCMIWAIT, TIOCM_DSR); });
	usleep(500000);  // every thread in its wait; one that comes late would wait on, failing below
	const int dtr = TIOCM_DTR;
	ioctl(a, TIOCMBIC, &dtr);
	for (std::thread &t : threads)
		t.join();
	int woken = 0;
	for (const int r : results)
		woken += r == 0 ? 1 : 0;
	ioctl(a, TIOCMBIS, &dtr);
	if (woken != waiters)
		printf("%d of %d waiters woken\n", woken, waiters);
	return woken == waiters;
}

// A child that outlives the command's first process still gets its lines and, on
// other descriptors, what the kernel says.
int outlive_the_parent(int b)
{
	const pid_t parent = getpid();
	if (fork() != 0)
		return 0;
	while (getppid() == parent)
		usleep(10000);
	int bits = 0;
	const int null = open("/dev/null", O_RDWR);
	if (ioctl(null, TIOCMGET, &bits) == 0 || errno != ENOTTY) {
		printf("TIOCMGET on /dev/null, after the parent went: %s\n", strerror(errno));
		return 1;
	}
	if (!shows(b, TIOCM_CTS | TIOCM_DSR | TIOCM_CD))
		return 1;
	puts("ok");
	return 0;
}

} // namespace

// With "descendant", a child checks once this process is gone.
int main(int argc, char **argv)
{
	const int a = open_end("WIREPAIR_FIRST");
	const int b = open_end("WIREPAIR_SECOND");
	if (a < 0 || b < 0)
		return 1;
	if (argc > 1 && strcmp(argv[1], "descendant") == 0)
		return outlive_the_parent(b);
	const int dtr = TIOCM_DTR;
	const int rts = TIOCM_RTS;
	struct serial_icounter_struct was {};
	bool ok = ioctl(b, TIOCGICOUNT, &was) == 0 && shows(b, TIOCM_CTS | TIOCM_DSR | TIOCM_CD);
	ok = ioctl(a, TIOCMBIC, &dtr) == 0 && shows(b, TIOCM_CTS) && ok;
	ok = ioctl(a, TIOCMBIC, &rts) == 0 && shows(b, 0) && ok;
	ok = ioctl(a, TIOCMBIS, &dtr) == 0 && shows(b, TIOCM_DSR | TIOCM_CD) && ok;
	struct serial_icounter_struct counts {};
	if (ioctl(b, TIOCGICOUNT, &counts) < 0 || counts.dsr - was.dsr != 2 || counts.cts - was.cts != 1 ||
	    counts.dcd - was.dcd != 2) {
		printf("TIOCGICOUNT: dsr %d, cts %d, dcd %d changes\n", counts.dsr - was.dsr, counts.cts - was.cts,
		       counts.dcd - was.dcd);
		ok = false;
	}
	if (ioctl(a, TIOCMGET, static_cast<int *>(nullptr)) == 0 || errno != EFAULT) {
		printf("TIOCMGET into nowhere: %s\n", strerror(errno));
		ok = false;
	}
	ok = refuses_memory_it_cannot_use(a) && ok;
	ok = answers_pointers_as_the_kernel(a) && ok;
	ok = waits_for_nothing_until_a_signal(a) && ok;
	ok = wakes_every_waiter(a, b, 40) && ok;
	if (ok)
		puts("ok");
	return ok ? 0 : 1;
}
