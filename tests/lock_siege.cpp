// SPDX-License-Identifier: ISC
// Besieges an end that clients lock with TIOCEXCL, as go-serial and .NET do, while
// another process opens it in a loop, and says what it saw.
//
//   lock_siege dying END N    N lockers in turn, each gone without unlocking
//   lock_siege living END N   a holder whose N earlier opens close one by one, 20 times
//   lock_siege lift END N     N lockers in turn, each holding its lock 100 ms; the time
//                             from each one's exit to the first open that succeeds,
//                             opened in a loop
//   lock_siege hammer END N S WHO   N openers spin for S seconds on an end whose
//                             holder the relay cannot see, as WHO: "undumpable", or
//                             "uid=U", another user (as root); it closes one of its
//                             many opens every 20 ms
//
// dying and living print "past=K opens=N refused=R left_refused=0|1": K opens that
// succeeded wholly inside a span in which a living holder had the end locked.
// lift prints "rounds=N median_us=F p99_us=F max_us=F".
// hammer prints "in=K refused=R other=E": opens that got in while the holder lived,
// and refusals with another error than EBUSY.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

long long now_ns()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleep_us(long us)
{
	const struct timespec t {us / 1000000, us % 1000000 * 1000};
	nanosleep(&t, nullptr);
}

int open_end(const char *path)
{
	return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

// A lock may still be on from the last holder, or the relay counting: wait for it.
int open_patiently(const char *path)
{
	for (int tries = 0; tries < 200000; ++tries) {
		const int fd = open_end(path);
		if (fd >= 0)
			return fd;
		sleep_us(100);
	}
	return -1;
}

// A child that dies with the siege, whatever ends it, so that no opener outlives it.
pid_t fork_child()
{
	const pid_t parent = getpid();
	const pid_t pid = fork();
	if (pid == 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent))
		_exit(1);
	return pid;
}

struct Span {
	long long from;
	long long to;
};

constexpr int most_opens = 1 << 20;

// What the opener saw, in memory it shares with the besieger.
struct Board {
	std::atomic<bool> stop;
	std::atomic<int> opens;
	std::atomic<int> refused;
	Span opened[most_opens];
};

Board *shared_board()
{
	void *p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		perror("mmap");
		exit(1);
	}
	return new (p) Board{};
}

pid_t start_opener(const char *path, Board *board)
{
	const pid_t pid = fork_child();
	if (pid != 0)
		return pid;
	while (!board->stop.load()) {
		const long long from = now_ns();
		const int fd = open_end(path);
		const long long to = now_ns();
		if (fd < 0) {
			board->refused.fetch_add(1);
			continue;
		}
		close(fd);
		const int n = board->opens.fetch_add(1);
		if (n < most_opens)
			board->opened[n] = Span{from, to};
	}
	_exit(0);
}

// A holder in a child: it opens the end `copies` times, opens and locks it, says 'L',
// closes the copies one by one, says 'D', and exits without unlocking when told.
pid_t start_holder(const char *path, int copies, int said[2], int told[2])
{
	if (pipe(said) < 0 || pipe(told) < 0) {
		perror("pipe");
		exit(1);
	}
	const pid_t pid = fork_child();
	if (pid != 0) {
		close(said[1]);
		close(told[0]);
		return pid;
	}
	std::vector<int> fds;
	for (int i = 0; i < copies; ++i)
		fds.push_back(open_patiently(path));
	const int fd = copies > 0 ? open_end(path) : open_patiently(path);
	if (fd < 0 || ioctl(fd, TIOCEXCL) < 0)
		_exit(1);
	char c = 'L';
	(void)!write(said[1], &c, 1);
	for (const int copy : fds) {
		sleep_us(2000);
		close(copy);
	}
	c = 'D';
	(void)!write(said[1], &c, 1);
	(void)!read(told[0], &c, 1);
	_exit(0);
}

// One holder's life; the span in which it held the end locked. False if it failed.
bool hold_once(const char *path, int copies, long linger_us, Span &span)
{
	int said[2];
	int told[2];
	const pid_t pid = start_holder(path, copies, said, told);
	char c = 0;
	if (read(said[0], &c, 1) != 1 || c != 'L')
		return false;
	span.from = now_ns();
	if (read(said[0], &c, 1) != 1 || c != 'D')
		return false;
	sleep_us(linger_us);
	span.to = now_ns();
	(void)!write(told[1], "x", 1);
	int status = 0;
	waitpid(pid, &status, 0);
	close(said[0]);
	close(told[1]);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens that began after a holder had locked the end and were done before it went.
int past_live_locks(const Board &board, const std::vector<Span> &spans)
{
	int past = 0;
	const int n = std::min(board.opens.load(), most_opens);
	for (int i = 0; i < n; ++i) {
		const Span &o = board.opened[i];
		auto after = std::upper_bound(spans.begin(), spans.end(), o.from,
					      [](long long t, const Span &s) { return t < s.from; });
		if (after != spans.begin() && o.to <= std::prev(after)->to) {
			++past;
		}
	}
	return past;
}

int besiege(const char *path, int holders, int copies, long linger_us)
{
	Board *board = shared_board();
	const pid_t opener = start_opener(path, board);
	std::vector<Span> spans;
	srand(static_cast<unsigned>(getpid()));
	for (int i = 0; i < holders; ++i) {
		Span span{};
		if (!hold_once(path, copies, linger_us + rand() % 2000, span)) {
			fprintf(stderr, "a holder failed\n");
			return 1;
		}
		spans.push_back(span);
	}
	board->stop.store(true);
	waitpid(opener, nullptr, 0);
	const int fd = open_patiently(path);
	if (fd >= 0)
		close(fd);
	printf("past=%d opens=%d refused=%d left_refused=%d\n", past_live_locks(*board, spans), board->opens.load(),
	       board->refused.load(), fd < 0 ? 1 : 0);
	return 0;
}

// Each holder keeps its lock a while first, as a client uses its port, and as the
// relay needs to learn who holds it.
int lift(const char *path, int rounds)
{
	constexpr long hold_us = 100000;
	std::vector<long long> us;
	for (int i = 0; i < rounds; ++i) {
		int said[2];
		int told[2];
		const pid_t pid = start_holder(path, 0, said, told);
		char c = 0;
		if (read(said[0], &c, 1) != 1 || read(said[0], &c, 1) != 1)
			return 1;
		sleep_us(hold_us);
		(void)!write(told[1], "x", 1);
		waitpid(pid, nullptr, 0);
		const long long gone = now_ns();
		int fd = -1;
		while ((fd = open_end(path)) < 0 && now_ns() - gone < 20000000000LL) {
		}
		if (fd < 0)
			return 1;
		us.push_back((now_ns() - gone) / 1000);
		close(fd);
		close(said[0]);
		close(told[1]);
		sleep_us(5000);
	}
	std::sort(us.begin(), us.end());
	const size_t n = us.size();
	printf("rounds=%zu median_us=%lld p99_us=%lld max_us=%lld\n", n, us[n / 2], us[n * 99 / 100], us[n - 1]);
	return 0;
}

struct Hammering {
	std::atomic<bool> locked;
	std::atomic<bool> stop;
	std::atomic<int> in;
	std::atomic<int> refused;
	std::atomic<int> other;
	std::atomic<int> spinning;
};

// As root, each side becomes who it plays: the holder WHO, the openers the end's owner.
// A change of user makes a process undumpable, which would hide the openers too.
void become(uid_t uid)
{
	if (getuid() == 0 && (setgroups(0, nullptr) < 0 || setgid(uid) < 0 || setuid(uid) < 0 ||
			      prctl(PR_SET_DUMPABLE, 1) < 0)) {
		perror("setuid");
		_exit(1);
	}
}

pid_t start_hammer(const char *path, uid_t owner, Hammering *h)
{
	const pid_t pid = fork_child();
	if (pid != 0)
		return pid;
	become(owner);
	h->spinning.fetch_add(1);
	while (!h->stop.load()) {
		const bool locked = h->locked.load();
		const int fd = open_end(path);
		if (fd >= 0) {
			if (locked && h->locked.load())
				h->in.fetch_add(1);
			close(fd);
			continue;
		}
		h->refused.fetch_add(1);
		if (errno != EBUSY)
			h->other.fetch_add(1);
	}
	h->spinning.fetch_sub(1);
	_exit(0);
}

// Opens the end many times, locks it, and closes one open every 20 ms until one is
// left; then stops the openers and exits, its lock left on.
pid_t start_hidden_holder(const char *path, const char *who, int closes, Hammering *h, int said[2])
{
	if (pipe(said) < 0) {
		perror("pipe");
		exit(1);
	}
	const pid_t pid = fork_child();
	if (pid != 0) {
		close(said[1]);
		return pid;
	}
	if (strncmp(who, "uid=", 4) == 0)
		become(static_cast<uid_t>(atol(who + 4)));
	else if (prctl(PR_SET_DUMPABLE, 0) < 0)
		_exit(1);
	struct rlimit limit {};
	getrlimit(RLIMIT_NOFILE, &limit);
	limit.rlim_cur = limit.rlim_max;
	setrlimit(RLIMIT_NOFILE, &limit);
	const int first = open_patiently(path);
	std::vector<int> copies;
	for (int i = 0; i < closes; ++i) {
		const int fd = open_end(path);
		if (fd < 0)
			break;
		copies.push_back(fd);
	}
	if (first < 0 || copies.size() < static_cast<size_t>(closes) || ioctl(first, TIOCEXCL) < 0)
		_exit(1);
	h->locked.store(true);
	(void)!write(said[1], "L", 1);
	for (const int fd : copies) {
		sleep_us(20000);
		close(fd);
	}
	h->locked.store(false);
	h->stop.store(true);
	while (h->spinning.load() > 0)
		sleep_us(1000);
	_exit(0);
}

int hammer(const char *path, int openers, int seconds, const char *who)
{
	struct stat node {};
	if (stat(path, &node) < 0) {
		perror(path);
		return 1;
	}
	void *p = mmap(nullptr, sizeof(Hammering), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		perror("mmap");
		return 1;
	}
	auto *h = new (p) Hammering{};
	int said[2];
	const pid_t holder = start_hidden_holder(path, who, seconds * 50, h, said);
	char c = 0;
	if (read(said[0], &c, 1) != 1) {
		fprintf(stderr, "the holder failed\n");
		return 1;
	}
	std::vector<pid_t> spinning;
	for (int i = 0; i < openers; ++i)
		spinning.push_back(start_hammer(path, node.st_uid, h));
	int status = 0;
	waitpid(holder, &status, 0);
	h->stop.store(true);
	for (const pid_t pid : spinning)
		waitpid(pid, nullptr, 0);
	printf("in=%d refused=%d other=%d\n", h->in.load(), h->refused.load(), h->other.load());
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 6 && strcmp(argv[1], "hammer") == 0)
		return hammer(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
	if (argc != 4) {
		fprintf(stderr, "usage: lock_siege dying|living|lift END N | hammer END N S WHO\n");
		return 2;
	}
	const int n = atoi(argv[3]);
	if (strcmp(argv[1], "dying") == 0)
		return besiege(argv[2], n, 0, 0);
	if (strcmp(argv[1], "living") == 0)
		return besiege(argv[2], 20, n, 20000);
	if (strcmp(argv[1], "lift") == 0)
		return lift(argv[2], n);
	fprintf(stderr, "usage: lock_siege dying|living|lift END N\n");
	return 2;
}
