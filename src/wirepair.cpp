// SPDX-License-Identifier: ISC
// wirepair: two pseudo-terminals joined back to back, a null-modem cable.

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int path_size = 1024;
constexpr int chunk_size = 1024;
constexpr int idle_pause_ms = 100;
constexpr int error_pause_ms = 500;
constexpr uint32_t client_closed = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

constexpr char help[] =
	"usage: wirepair [first-link second-link]\n"
	"\n"
	"Joins two pseudo-terminals back to back, like a null-modem cable: what a\n"
	"client writes to one end, the client of the other reads, unchanged. Given two\n"
	"paths, it publishes the ends there as symbolic links. Once both ends are\n"
	"ready it prints \"(first) <=> (second)\", then relays until it is killed.\n"
	"\n"
	"  --help     print this help and exit\n"
	"  --version  print the version and exit\n"
	"\n"
	"A link named like an option is written as a path: ./--help. See wirepair(1).\n";

// One pseudo-terminal pair: the master the relay reads and writes, and the slave
// its clients open, which the relay holds open too and watches for closes.
struct End {
	int master;
	char slave[path_size];
	int held;
	dev_t device;
	int watch;  // its inotify watch, while closes are watched
};

// One direction: at most one chunk on its way from a master to the other.
struct Way {
	int from;
	int to;
	char chunk[chunk_size];
	size_t at;    // where the bytes still to be written begin
	size_t left;  // 0: nothing pending, the way waits for input
	long long paused_until;  // monotonic ms; 0 when not paused
	bool drain_after_pause;
};

// Reports the failing call itself, so that errno is still the one it set.
int ptym_open(char *slave, int size)
{
	int fd = posix_openpt(O_RDWR | O_NONBLOCK);
	if (fd < 0) {
		perror("posix_openpt");
		return -1;
	}
	if (grantpt(fd) < 0) {
		perror("grantpt");
		close(fd);
		return -2;
	}
	if (unlockpt(fd) < 0) {
		perror("unlockpt");
		close(fd);
		return -3;
	}
	const char *name = ptsname(fd);
	if (name == nullptr) {
		perror("ptsname");
		close(fd);
		return -4;
	}
	strncpy(slave, name, static_cast<size_t>(size));
	slave[size - 1] = '\0';
	return fd;
}

// Termios requests on a master act on its slave, which is what clients see.
void conf_ser(int fd)
{
	struct termios tio {};
	tcgetattr(fd, &tio);
	cfmakeraw(&tio);
	cfsetispeed(&tio, B9600);
	cfsetospeed(&tio, B9600);
	tio.c_cflag |= B9600 | CS8 | CREAD | CLOCAL;
	tcsetattr(fd, TCSANOW, &tio);
	tcflush(fd, TCIOFLUSH);
}

// Held for the life of the process, so that an end never hangs up when its last client goes.
bool hold_slave(End &end)
{
	struct stat st {};
	end.held = open(end.slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (end.held < 0 || fstat(end.held, &st) < 0) {
		perror(end.held < 0 ? "open" : "fstat");
		return false;
	}
	end.device = st.st_rdev;
	return true;
}

// Without the watch the relay still carries every byte; only abandoned locks stay.
int unwatched(const char *call)
{
	fprintf(stderr, "%s: %s; locks that departed clients leave will not be lifted\n", call, strerror(errno));
	return -1;
}

int watch_closes(End ends[2])
{
	const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (fd < 0)
		return unwatched("inotify_init1");
	for (int i = 0; i < 2; ++i) {
		if ((ends[i].watch = inotify_add_watch(fd, ends[i].slave, client_closed)) < 0) {
			unwatched("inotify_add_watch");
			close(fd);
			return -1;
		}
	}
	return fd;
}

// 1 if a process other than this one has the device open, 0 if none that can be seen
// has, -1 if the search itself could not run.
int opened_elsewhere(dev_t device)
{
	DIR *procs = opendir("/proc");
	if (procs == nullptr)
		return -1;
	const pid_t self = getpid();
	int found = 0;
	for (const struct dirent *p = readdir(procs); p != nullptr && found == 0; p = readdir(procs)) {
		char fds_path[64];
		const long pid = strtol(p->d_name, nullptr, 10);
		if (pid <= 0 || pid == self)
			continue;
		snprintf(fds_path, sizeof fds_path, "/proc/%ld/fd", pid);
		DIR *fds = opendir(fds_path);
		if (fds == nullptr) {
			if (errno == EMFILE || errno == ENFILE)
				found = -1;
			continue;  // another user's, or gone
		}
		for (const struct dirent *f = readdir(fds); f != nullptr && found == 0; f = readdir(fds)) {
			struct stat st {};
			if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
				found = 1;
		}
		closedir(fds);
	}
	closedir(procs);
	return found;
}

// A client that locked its end (TIOCEXCL) and went without unlocking would shut out
// every later ordinary user; a real port unlocks when its last open goes. When the
// search cannot run, a crashed last client is the likelier case.
void unlock_if_unused(const End &end)
{
	int locked = 0;
	if (ioctl(end.held, TIOCGEXCL, &locked) == 0 && locked != 0 && opened_elsewhere(end.device) != 1)
		ioctl(end.held, TIOCNXCL);
}

// inotify merges identical unread events, so each close is a cue to look, not a count.
void unlock_closed(int notify, const End ends[2])
{
	char events[4096];
	bool closed[2] = {false, false};
	ssize_t n = 0;
	while ((n = read(notify, events, sizeof events)) > 0) {
		for (ssize_t at = 0; at < n;) {
			struct inotify_event e {};
			memcpy(&e, events + at, sizeof e);
			for (int i = 0; i < 2; ++i)
				closed[i] = closed[i] || e.wd == ends[i].watch || (e.mask & IN_Q_OVERFLOW) != 0;
			at += static_cast<ssize_t>(sizeof e + e.len);
		}
	}
	for (int i = 0; i < 2; ++i)
		if (closed[i])
			unlock_if_unused(ends[i]);
}

// Closed standard streams would be handed to the ends, and messages would become their data.
bool open_standard_streams()
{
	for (int fd = 0; fd <= 2; ++fd)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
			return false;
	return true;
}

bool make_link(const char *slave, const char *link)
{
	unlink(link);
	if (symlink(slave, link) < 0) {
		fprintf(stderr, "Cannot create: %s\n", link);
		return false;
	}
	return true;
}

bool same_file(const char *path1, const char *path2)
{
	struct stat st1 {};
	struct stat st2 {};
	return lstat(path1, &st1) == 0 && lstat(path2, &st2) == 0 && st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

// One at a time, so that a start that fails at the first path destroys nothing at the second.
bool make_links(const char *slave1, const char *link1, const char *slave2, const char *link2)
{
	if (!make_link(slave1, link1))
		return false;
	if (same_file(link1, link2)) {
		fprintf(stderr, "Cannot create: %s\n", link2);
		return false;
	}
	return make_link(slave2, link2);
}

// A scripted caller reads the line through a pipe, where stdout is not line-buffered.
void announce(const char *end1, const char *end2)
{
	printf("(%s) <=> (%s)\n", end1, end2);
	fflush(stdout);
}

// systemd's readiness protocol, which Type=notify units wait on: the links exist and
// the line is out. Without NOTIFY_SOCKET nothing is sent.
void notify_ready()
{
	const char *path = getenv("NOTIFY_SOCKET");
	if (path == nullptr)
		return;
	struct sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	const size_t len = strlen(path);
	if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
		fprintf(stderr, "Cannot notify systemd: NOTIFY_SOCKET is no socket path: %s\n", path);
		return;
	}
	memcpy(addr.sun_path, path, len);
	if (path[0] == '@')
		addr.sun_path[0] = '\0';  // an abstract name
	const auto addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
	constexpr char ready[] = "READY=1";
	const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || sendto(fd, ready, sizeof ready - 1, 0, reinterpret_cast<struct sockaddr *>(&addr), addr_len) < 0)
		fprintf(stderr, "Cannot notify systemd: %s: %s\n", path, strerror(errno));
	if (fd >= 0)
		close(fd);
}

long long now_ms()
{
	struct timespec t {};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pause_way(Way &w, int ms, bool then_drain)
{
	w.paused_until = now_ms() + ms;
	w.drain_after_pause = then_drain;
}

// Writes what is pending until it is out or the end is full; a full end keeps it
// for as long as it takes, holding up nothing else.
void write_pending(Way &w)
{
	while (w.left > 0) {
		const ssize_t bw = write(w.to, w.chunk + w.at, w.left);
		if (bw > 0) {
			w.at += static_cast<size_t>(bw);
			w.left -= static_cast<size_t>(bw);
			continue;
		}
		if (bw < 0 && errno == EAGAIN)
			return;
		fprintf(stderr, "Write error, br=%d bw=%d\n", static_cast<int>(w.left), static_cast<int>(bw));
		w.left = 0;
		pause_way(w, error_pause_ms, true);
		return;
	}
}

void copydata(Way &w)
{
	const ssize_t br = read(w.from, w.chunk, sizeof w.chunk);
	if (br < 0 && errno != EIO && errno != EAGAIN) {
		perror("read");
		exit(1);
	}
	if (br <= 0) {
		pause_way(w, idle_pause_ms, false);
		return;
	}
	w.at = 0;
	w.left = static_cast<size_t>(br);
	write_pending(w);
}

// What the sender queued during the pause after a failed write goes with the chunk.
void end_pause(Way &w)
{
	if (w.drain_after_pause)
		while (read(w.from, w.chunk, sizeof w.chunk) > 0) {
		}
	w.paused_until = 0;
}

// A way waits for input only with nothing pending, and for room only with something.
void add_waits(const Way &w, fd_set &readable, fd_set &writable)
{
	if (w.paused_until != 0)
		return;
	if (w.left == 0)
		FD_SET(w.from, &readable);
	else
		FD_SET(w.to, &writable);
}

void serve(Way &w, const fd_set &readable, const fd_set &writable)
{
	if (w.paused_until != 0) {
		if (now_ms() < w.paused_until)
			return;
		end_pause(w);
	} else if (w.left == 0 && FD_ISSET(w.from, &readable)) {
		copydata(w);
	} else if (w.left > 0 && FD_ISSET(w.to, &writable)) {
		write_pending(w);
	}
}

// Null when no way is paused: the wait then has no time limit.
struct timeval *until_first_pause_ends(const Way ways[2], struct timeval &limit)
{
	long long first = 0;
	for (int i = 0; i < 2; ++i)
		if (ways[i].paused_until != 0 && (first == 0 || ways[i].paused_until < first))
			first = ways[i].paused_until;
	if (first == 0)
		return nullptr;
	// No pause is longer than a second, and an int keeps libgcc's 64-bit division out of the i686 build.
	const long long now = now_ms();
	const int ms = first > now ? static_cast<int>(first - now) : 0;
	limit.tv_sec = ms / 1000;
	limit.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
	return &limit;
}

// Each way on its own, as on a cable: what one end's client does never holds up the
// other way, or the lifting of a lock. The first end is served first in every pass.
void relay(const End ends[2], int notify, int nfds)
{
	Way ways[2] = {};
	ways[0].from = ways[1].to = ends[0].master;
	ways[1].from = ways[0].to = ends[1].master;
	for (;;) {
		fd_set readable;
		fd_set writable;
		FD_ZERO(&readable);
		FD_ZERO(&writable);
		for (const Way &w : ways)
			add_waits(w, readable, writable);
		if (notify >= 0)
			FD_SET(notify, &readable);
		struct timeval limit {};
		if (select(nfds, &readable, &writable, nullptr, until_first_pause_ends(ways, limit)) == -1) {
			perror("select");
			return;
		}
		for (Way &w : ways)
			serve(w, readable, writable);
		if (notify >= 0 && FD_ISSET(notify, &readable))
			unlock_closed(notify, ends);
	}
}

// Answers --help or --version, wherever it stands; false if neither was asked.
bool answer_query(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		if (strcmp(argv[i], "--help") == 0) {
			fputs(help, stdout);
			return true;
		}
		if (strcmp(argv[i], "--version") == 0) {
			puts("wirepair " WIREPAIR_VERSION);
			return true;
		}
	}
	return false;
}

void warn_ignored(int argc, char **argv)
{
	if (argc == 2)
		fprintf(stderr, "Ignored, a second link path is missing: %s\n", argv[1]);
	if (argc <= 3)
		return;
	fputs("Ignored after the second link path:", stderr);
	for (int i = 3; i < argc; ++i)
		fprintf(stderr, " %s", argv[i]);
	fputc('\n', stderr);
}

} // namespace

int main(int argc, char **argv)
{
	if (!open_standard_streams())
		return 1;
	// A message that cannot be written is lost, never the relay.
	signal(SIGPIPE, SIG_IGN);
	if (answer_query(argc, argv))
		return fflush(stdout) == 0 ? 0 : 1;
	warn_ignored(argc, argv);
	End ends[2] = {};
	for (End &end : ends)
		if ((end.master = ptym_open(end.slave, path_size)) < 0)
			return 1;
	for (End &end : ends)
		if (!hold_slave(end))
			return 1;
	const int notify = watch_closes(ends);
	// Opened in this order while every earlier descriptor was held: the last is the highest.
	const int highest = notify >= 0 ? notify : ends[1].held;
	if (highest >= FD_SETSIZE) {
		fprintf(stderr, "Cannot select: descriptor %d is not below FD_SETSIZE (%d)\n", highest, FD_SETSIZE);
		return 1;
	}
	// Before anyone can learn the names, so no client's bytes or settings are flushed away.
	conf_ser(ends[0].master);
	conf_ser(ends[1].master);
	if (argc >= 3) {
		if (!make_links(ends[0].slave, argv[1], ends[1].slave, argv[2]))
			return 1;
		announce(argv[1], argv[2]);
	} else {
		announce(ends[0].slave, ends[1].slave);
	}
	notify_ready();
	relay(ends, notify, highest + 1);
	return 1;
}
