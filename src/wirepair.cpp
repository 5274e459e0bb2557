// SPDX-License-Identifier: ISC
// wirepair: two pseudo-terminals joined back to back, a null-modem cable.
#include "capture.h"
#include "clock.h"
#include "command.h"
#include "control.h"
#include "device.h"
#include "ends.h"
#include "faults.h"
#include "line.h"
#include "links.h"
#include "locks.h"
#include "modem.h"
#include "net.h"
#include "numbers.h"
#include "options.h"
#include "relay.h"
#include "signals.h"
#include "trace.h"
#include "warn.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <initializer_list>
#include <sys/select.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char usage[] =
	"usage: wirepair [--trace=FILE] [--capture=FILE] [--pace] [--fault=FAULTS] [--seed=N]\n"
	"                [--control=PATH] [--] [first-link second-link [-- command [arg ...]]]\n"
	"       wirepair [--trace=FILE] [--capture=FILE] [--pace] [--fault=FAULTS] [--seed=N]\n"
	"                [--control=PATH] [--any-user] [--clients=MODE]\n"
	"                --serve=URL|--connect=URL [--]\n"
	"                [first-link [-- command [arg ...]]]\n"
	"       wirepair [--trace=FILE] [--capture=FILE] [--pace] [--fault=FAULTS] [--seed=N]\n"
	"                [--control=PATH] --device=PATH\n"
	"                [--serve=URL|--connect=URL|--device=PATH] [--]\n"
	"                [first-link [-- command [arg ...]]]\n"
	"       wirepair --attach=PATH [--] program [arg ...]\n";

constexpr char help[] =
	"\n"
	"Joins two pseudo-terminals back to back, like a null-modem cable: what a\n"
	"client writes to one end, the client of the other reads, unchanged. Given two\n"
	"paths, it publishes the ends there as symbolic links. Once both ends are\n"
	"ready it prints \"(first) <=> (second)\", then relays until it is killed.\n"
	"\n"
	"  --trace=FILE  also write every chunk, in hex, and what happens on the line\n"
	"                to FILE (appended; - is standard error)\n"
	"  --capture=FILE\n"
	"                also write what each end sends, a record per frame, with\n"
	"                its lines, breaks and errors, as pcapng for Wireshark to\n"
	"                FILE (a section appended; a FIFO is written live)\n"
	"  --pace        deliver each way no faster than its sender's line would: at\n"
	"                the speed and stop bits it set, 8 data bits (9600 if unset);\n"
	"                under a command, tcdrain waits for the wire; parity and\n"
	"                framing errors come only with --fault\n"
	"  --fault=[first:|second:]drop=P,flip=P,frame=P,dup=P,delay=MS[~JITTER],\n"
	"          overrun,carrier=MS/EVERY_MS,unplug=MS/EVERY_MS\n"
	"                a bad line: each byte the first (or second) end sends, or\n"
	"                both's, is lost, has a bit flipped (a parity error to a\n"
	"                client that checks parity), comes with a framing error or\n"
	"                comes twice, with probability P; each chunk waits MS give\n"
	"                or take JITTER; with --pace, overrun loses what the\n"
	"                receiving end has no room for; under a command, carrier\n"
	"                drops the receiving end's DCD for MS about every EVERY_MS;\n"
	"                unplug hangs the receiving end up and makes it anew at\n"
	"                its link after MS, about every EVERY_MS; repeatable\n"
	"  --seed=N      the same faults on the same bytes in every run; without\n"
	"                it a seed is chosen and said on standard error\n"
	"  --control=PATH\n"
	"                take faults on demand at a Unix socket of this user's:\n"
	"                \"drop first N\", \"flip second N\", \"frame first N\",\n"
	"                \"stall first MS\", \"break first MS\", \"unplug first MS\"\n"
	"                (a hang-up, and a new end at the link), \"lines first dtr=0\n"
	"                rts=1\" (under a command), \"fault first drop=P\", \"clear\";\n"
	"                each line is answered\n"
	"  --serve=tcp://[ADDR]:PORT, --serve=rfc2217://[ADDR]:PORT\n"
	"                make the second end a TCP server for one client at a time,\n"
	"                raw or speaking RFC 2217 (settings, DTR/RTS, BREAK), on the\n"
	"                loopback address unless ADDR is named (:0 picks a free\n"
	"                port); one link path then names the first end\n"
	"  --connect=tcp://HOST:PORT, --connect=rfc2217://HOST:PORT\n"
	"                make the second end a connection to that server, called\n"
	"                again when it is lost; over RFC 2217 the first end's\n"
	"                settings, DTR/RTS and breaks are asked of the server;\n"
	"                two of these make both ends network ends, in their order\n"
	"  --device=PATH make an end of the serial port at PATH, held exclusively,\n"
	"                raw, at the other end's settings as its client sets them;\n"
	"                with another device or network end, the first given is the\n"
	"                first end\n"
	"  --any-user    with --serve, serve a client on this machine whoever runs\n"
	"                it; without, only the relay's own user's\n"
	"  --clients=refuse|take|share\n"
	"                with --serve, what a client that comes while another is\n"
	"                connected gets: closed at once (refuse, the default), the\n"
	"                port, the other one dropped (take), or a share of the\n"
	"                line: every byte, and its own say (share, up to 8)\n"
	"  --attach=PATH [--] PROGRAM\n"
	"                run PROGRAM under the filter a command gets, and have the\n"
	"                relay whose --control socket is PATH serve its modem lines\n"
	"                and BREAK as a command's; exit with its status\n"
	"  -- COMMAND    after the link paths: run COMMAND with the ends named in\n"
	"                WIREPAIR_FIRST and WIREPAIR_SECOND, serve it and what it\n"
	"                starts the modem lines (DTR is the other end's DSR and CD,\n"
	"                RTS its CTS) and BREAK, and end with its status\n"
	"  --help        print this help and exit\n"
	"  --version     print the version and exit\n"
	"\n"
	"Options come before the link paths; a -- ends them, so that a link named\n"
	"like an option can follow: wirepair -- -a -b. See wirepair(1).\n";

// Closed standard streams would be handed to the ends, and messages would become their data.
bool open_standard_streams()
{
	for (int fd = 0; fd <= 2; ++fd)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
			return false;
	return true;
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
		warn_errno("Cannot notify systemd: %s", path);
	if (fd >= 0)
		close(fd);
}

// Answers --help or --version, wherever it stands before a "--"; false if neither
// was asked.
bool answer_query(int argc, char **argv)
{
	for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
		if (strcmp(argv[i], "--help") == 0) {
			fputs(usage, stdout);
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

// An end other than a pseudo-terminal, at most twice: the second end, or with two,
// both ends in their order; false after saying what is wrong.
bool take_end(Options &opts, Made as, const char *at, const char *option)
{
	if (opts.mades == 2) {
		fprintf(stderr, as == Made::device ? "Only two devices and network ends: %s\n%s" : "Only two network ends: %s\n%s",
			option, usage);
		return false;
	}
	opts.made[opts.mades++] = {as, at};
	return true;
}

// --serve=URL or --connect=URL; false after saying what is wrong.
bool take_network_end(Options &opts, const char *url, const char *option)
{
	const bool serve = strncmp(option, "--s", 3) == 0;
	const char *host = strstr(url, "://");
	const bool names_host = host != nullptr && host[3] != ':' && strncmp(host + 3, "[]", 2) != 0;
	if (opts.mades < 2 && (!net_url_ok(url, serve) || (!serve && !names_host))) {
		fprintf(stderr, "Not a network end: %s (%s)\n%s", url,
			serve ? "tcp://[ADDR]:PORT or rfc2217://[ADDR]:PORT" : "tcp://HOST:PORT or rfc2217://HOST:PORT", usage);
		return false;
	}
	return take_end(opts, serve ? Made::serve : Made::connect, url, option);
}

// The end each option made, by end: null for a pseudo-terminal.
const EndOption *made_end(const Options &opts, int index)
{
	const int at = index - (2 - opts.mades);
	return at >= 0 ? &opts.made[at] : nullptr;
}

bool is_made(const Options &opts, int index, Made as)
{
	const EndOption *made = made_end(opts, index);
	return made != nullptr && made->as == as;
}

bool is_networked(const Options &opts, int index)
{
	return is_made(opts, index, Made::serve) || is_made(opts, index, Made::connect);
}

// Options come before the link paths, and a "--" ends them, so that a link path may
// start with a dash. Returns the index of the first path, or -1 after saying what
// is wrong.
const char *argument_of(const char *option)
{
	if (strcmp(option, "--trace") == 0 || strcmp(option, "--capture") == 0)
		return "a file";
	if (strcmp(option, "--fault") == 0)
		return "a fault";
	if (strcmp(option, "--control") == 0 || strcmp(option, "--attach") == 0)
		return "a path";
	return strcmp(option, "--seed") == 0 ? "a number" : "a URL";
}

// --fault=FAULTS, each adding to the last, or --seed=N; false after saying what is wrong.
bool take_fault(Options &opts, const char *value, const char *option)
{
	if (strncmp(option, "--seed", 6) == 0) {
		opts.seeded = numbers_whole_count(value, ~0ULL, opts.faults.seed);
		if (!opts.seeded)
			fprintf(stderr, "Not a seed: %s (a number)\n%s", value, usage);
		return opts.seeded;
	}
	if (faults_parse(value, opts.faults))
		return true;
	fprintf(stderr,
		"Not a fault: %s ([first:|second:]drop=P,flip=P,frame=P,dup=P,delay=MS[~JITTER],overrun,carrier=MS/EVERY_MS,unplug=MS/EVERY_MS)\n%s",
		value, usage);
	return false;
}

// Without --seed, one is chosen and said, so that the run can be made again.
void choose_seed(Options &opts)
{
	if ((!opts.faults.on && opts.control == nullptr) || opts.seeded)
		return;
	if (getrandom(&opts.faults.seed, sizeof opts.faults.seed, 0) != sizeof opts.faults.seed)
		opts.faults.seed = static_cast<unsigned long long>(monotonic_us()) ^ static_cast<unsigned long long>(getpid());
	fprintf(stderr, "Fault seed: %llu\n", opts.faults.seed);
}

// --clients=refuse|take|share; false after saying why not.
bool take_clients(Options &opts, const char *mode)
{
	constexpr struct {
		const char *word;
		Clients clients;
	} modes[] = {{"refuse", Clients::refuse}, {"take", Clients::take}, {"share", Clients::share}};
	for (const auto &m : modes)
		if (strcmp(mode, m.word) == 0) {
			opts.clients = m.clients;
			return true;
		}
	fprintf(stderr, "Not a way to take clients: %s (refuse, take or share)\n%s", mode, usage);
	return false;
}

int read_options(int argc, char **argv, Options &opts)
{
	static const struct option known[] = {
		{"trace", required_argument, nullptr, 't'},
		{"capture", required_argument, nullptr, 'w'},
		{"pace", no_argument, nullptr, 'p'},
		{"serve", required_argument, nullptr, 's'},
		{"connect", required_argument, nullptr, 'c'},
		{"device", required_argument, nullptr, 'D'},
		{"fault", required_argument, nullptr, 'f'},
		{"seed", required_argument, nullptr, 'S'},
		{"control", required_argument, nullptr, 'C'},
		{"attach", required_argument, nullptr, 'A'},
		{"any-user", no_argument, nullptr, 'U'},
		{"clients", required_argument, nullptr, 'K'},
		{nullptr, 0, nullptr, 0},
	};
	opterr = 0;
	for (;;) {
		const int at = optind;
		switch (getopt_long(argc, argv, "+:", known, nullptr)) {
		case 't':
			opts.trace = optarg;
			break;
		case 'w':
			opts.capture = optarg;
			break;
		case 'p':
			opts.pace = true;
			break;
		case 's':
		case 'c':
			if (!take_network_end(opts, optarg, argv[at]))
				return -1;
			break;
		case 'D':
			if (!take_end(opts, Made::device, optarg, argv[at]))
				return -1;
			break;
		case 'C':
			opts.control = optarg;
			break;
		case 'A':
			opts.attach = optarg;
			break;
		case 'U':
			opts.any_user = true;
			break;
		case 'K':
			if (!take_clients(opts, optarg))
				return -1;
			break;
		case 'f':
		case 'S':
			if (!take_fault(opts, optarg, argv[at]))
				return -1;
			break;
		case ':':
			fprintf(stderr, "Option %s needs %s\n%s", argv[at], argument_of(argv[at]), usage);
			return -1;
		case '?':
			fprintf(stderr, "Unknown option: %s\n%s", argv[at], usage);
			return -1;
		default:
			return optind;
		}
	}
}

// A link path for each pseudo-terminal end.
int links_wanted(const Options &opts)
{
	return 2 - opts.mades;
}

// A command follows a "--" after the link paths. Returns the number of words
// before it, or -1 after saying what is wrong.
int find_command(int paths, char **path, Options &opts)
{
	const int links = links_wanted(opts);
	if (paths < links + 1 || strcmp(path[links], "--") != 0)
		return paths;
	if (paths == links + 1) {
		fprintf(stderr, "A command is missing after --\n%s", usage);
		return -1;
	}
	opts.command = path + links + 1;
	return links;
}

bool below_fd_setsize(int highest)
{
	if (highest < FD_SETSIZE)
		return true;
	fprintf(stderr, "Cannot select: descriptor %d is not below FD_SETSIZE (%d)\n", highest, FD_SETSIZE);
	return false;
}

void warn_ignored(int paths, char **path, int links)
{
	if (paths == 1 && links == 2)
		fprintf(stderr, "Ignored, a second link path is missing: %s\n", path[0]);
	if (paths <= links)
		return;
	fputs(links == 2 ? "Ignored after the second link path:" : "Ignored after the link path:", stderr);
	for (int i = links; i < paths; ++i)
		fprintf(stderr, " %s", path[i]);
	fputc('\n', stderr);
}

// False after saying why the faults asked for cannot be.
bool faults_can_be(const Options &opts)
{
	const char *why = faults_impossible(opts.faults, opts.pace, opts.command != nullptr);
	if (why != nullptr)
		fprintf(stderr, "Not a fault %s\n%s", why, usage);
	return why == nullptr;
}

// --attach=SOCKET [--] PROGRAM [ARG ...], and nothing else; false after saying why not.
bool read_attach(int words, char **word, Options &opts)
{
	const bool alone = opts.trace == nullptr && opts.capture == nullptr && !opts.pace && opts.mades == 0 && !opts.any_user &&
			   opts.clients == Clients::refuse && !opts.faults.on && !opts.seeded && opts.control == nullptr;
	if (!alone)
		fprintf(stderr, "Option --attach takes no other option\n%s", usage);
	else if (words == 0)
		fprintf(stderr, "A program is missing after --attach\n%s", usage);
	opts.command = word;
	return alone && words > 0;
}

// The number of link paths, at `path`; -1 after saying what is wrong.
int read_command_line(int argc, char **argv, Options &opts, char **&path)
{
	const int first = read_options(argc, argv, opts);
	if (first < 0)
		return -1;
	path = argv + first;
	if (opts.attach != nullptr)
		return read_attach(argc - first, path, opts) ? 0 : -1;
	const int paths = find_command(argc - first, path, opts);
	if (paths >= 0)
		warn_ignored(paths, path, links_wanted(opts));
	return paths >= 0 && !faults_can_be(opts) ? -1 : paths;
}

// Starts the command, if any, then relays; the status to exit with.
int start_and_relay(End ends[2], Watch &watch, const Options &opts, const char *const name[2])
{
	static Lines lines;  // its table of held requests is too big for a small stack
	lines_start(lines, watch.notify >= 0);
	lines.far_only = end_has_far_side(ends[0]) && end_has_far_side(ends[1]);
	for (int i = 0; i < 2 && lines.far_only; ++i)
		lines_cue(lines, ends, i);  // no open of theirs will say they are there
	Command command{};
	if (opts.command != nullptr && !start_command(opts.command, name, command, lines))
		return 1;
	if (below_fd_setsize(lines.listener > command.pidfd ? lines.listener : command.pidfd))
		return relay(ends, watch, lines, opts, command);
	stop_command(command);
	return 1;
}

// Each end a pseudo-terminal, or the network end or device the options name.
// Devices first: one that cannot be opened is refused before any end is made.
bool open_ends(End ends[2], const Options &opts)
{
	for (int i = 0; i < 2; ++i)
		if (is_made(opts, i, Made::device) && !device_end_open(ends[i], i, made_end(opts, i)->at))
			return false;
	for (int i = 0; i < 2; ++i) {
		const EndOption *made = made_end(opts, i);
		if (made == nullptr ? !pty_end_open(ends[i], i)
				    : made->as != Made::device && !net_end_open(ends[i], i, made->at, made->as == Made::serve, opts))
			return false;
	}
	for (int i = 0; i < 2; ++i)
		if (!end_hold(ends[i]))
			return false;
	return true;
}

int highest_fd(const End ends[2], const Watch &watch)
{
	int highest = watch.notify;
	for (int i = 0; i < 2; ++i)
		for (const int fd : {end_held_fd(ends[i]), end_fd(ends[i]), end_call_fd(ends[i])})
			highest = fd > highest ? fd : highest;  // cppcheck-suppress useStlAlgorithm
	return highest;
}

// The links asked for, to the pseudo-terminals in their order; false after saying why not.
bool link_ends(const End ends[2], char **path, int links)
{
	const char *slave[2] = {};
	int k = 0;
	for (int i = 0; i < 2; ++i)
		if (end_node(ends[i]) != nullptr)
			slave[k++] = end_node(ends[i]);
	return links == 0 || make_links(slave[0], path[0], slave[1], links == 2 ? path[1] : nullptr);
}

// As the announce line names them: a pseudo-terminal by its link path, if linked.
void name_ends(const End ends[2], char **path, bool linked, const char *name[2])
{
	int k = 0;
	for (int i = 0; i < 2; ++i)
		name[i] = linked && end_node(ends[i]) != nullptr ? path[k++] : end_label(ends[i]);
}

// A start that failed leaves the folders as it found them.
int undo_start()
{
	control_close();
	capture_undo();
	trace_undo();
	return 1;
}

// A server called over RFC 2217, or a device, is given the other end's settings as
// they change.
bool passes_settings(const Options &opts)
{
	for (int i = 0; i < 2; ++i)
		if (is_made(opts, i, Made::device) ||
		    (is_made(opts, i, Made::connect) && strncmp(made_end(opts, i)->at, "rfc2217://", 10) == 0))
			return true;
	return false;
}

// The trace, the capture and the control socket, each before any end is made.
bool open_records(const Options &opts)
{
	const bool networked[2] = {is_networked(opts, 0), is_networked(opts, 1)};
	const bool pty[2] = {made_end(opts, 0) == nullptr, made_end(opts, 1) == nullptr};
	return (opts.trace == nullptr || trace_open(opts.trace)) && (opts.capture == nullptr || capture_open(opts.capture)) &&
	       (opts.control == nullptr || control_open(opts.control, opts.pace, opts.command != nullptr, networked, pty));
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
	Options opts{};
	char **path = nullptr;
	const int paths = read_command_line(argc, argv, opts, path);
	if (paths < 0)
		return 2;
	if (opts.attach != nullptr) {
		hold_ending_signals();
		return attach_run(opts.attach, opts.command);
	}
	// Held with a trace to write out, a command to pass them to, or a socket to remove.
	if (opts.trace != nullptr || opts.capture != nullptr || opts.command != nullptr || opts.control != nullptr)
		hold_ending_signals();
	if (!open_records(opts))
		return undo_start();
	choose_seed(opts);
	End ends[2] = {};
	if (!open_ends(ends, opts))
		return undo_start();
	Watch watch{};
	watch_ends(ends, watch);
	if (!below_fd_setsize(highest_fd(ends, watch)))
		return undo_start();
	watch.lines = tracing() || opts.pace || passes_settings(opts);
	watch.warn_speeds = opts.pace;
	settings_at_start(ends);
	const int links = links_wanted(opts);
	if (paths >= links && !link_ends(ends, path, links))
		return undo_start();
	const char *name[2] = {};
	name_ends(ends, path, paths >= links, name);
	announce(name[0], name[1]);
	trace_event("(%s) <=> (%s) at 9600 baud", name[0], name[1]);
	capture_start(name);
	if (opts.faults.on || opts.control != nullptr) {
		trace_event("fault seed %llu", opts.faults.seed);
		faults_start(opts.faults);
	}
	notify_ready();
	const int status = start_and_relay(ends, watch, opts, name);
	control_close();
	return status;
}
