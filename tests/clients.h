// SPDX-License-Identifier: ISC
// Clients on the ends, opened as serial ports are, and what the tests learn
// of the processes that hold them.
#pragma once

#include <cerrno>
#include <string>
#include <sys/types.h>
#include <vector>

#include "harness.h"
#include "process.h"

namespace wp {

class Client {
public:
	explicit Client(const std::string &path);
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;
	int fd() const { return fd_; }
	void send(const std::string &bytes);
	// Reads exactly n bytes, or fewer if the deadline passes.
	std::string receive(size_t n, milliseconds limit = patience);
	// Reads until what came ends with `marker`; returns all of it.
	std::string receive_until(const std::string &marker, milliseconds limit = patience);

private:
	int fd_;
};

// A client that locks its end as go-serial and .NET do (TIOCEXCL), started by
// clients/lock_end.py with these words (see there) and waited for.
class Locker {
public:
	explicit Locker(const std::string &end, const std::vector<std::string> &words = {});
	bool locked() const { return locked_; }
	std::string why() { return process_.stderr_text(); }
	// Sends it `signal` and waits until it has gone; false if it did not in time.
	bool end(int signal);
	Process &process() { return process_; }

private:
	Process process_;
	bool locked_;
};

// The errno of an ordinary user's open of `path`, 0 if it opened.
int open_error(const std::string &path);
// Whether every open of `path` is refused with EBUSY for the whole span, as a port's
// lock refuses it, or with `also`.
bool stays_refused(const std::string &path, milliseconds span, int also = EBUSY);

// A reader of `end` into `to` that takes one byte every half second, then, after
// `bytes` of them if not 0, all the rest at once.
Launch trickle_reader(const std::string &end, const std::string &to = "/dev/null", int bytes = 0);

// A relay, started with `options`, with its ends at two links in a folder of its
// own, and a client on each.
class Pair : public testing::Test {
protected:
	explicit Pair(const std::vector<std::string> &options = {});
	std::string dir = temp_dir();
	std::string first = dir + "/first";
	std::string second = dir + "/second";
	Relay relay;
	std::string line = relay.announce();
	Client a{first};
	Client b{second};
};

// Seconds since `start`.
double since(Clock::time_point start);

// A client of the relay's control socket: one line out, one line back.
class Control {
public:
	explicit Control(const std::string &path);
	~Control();
	Control(const Control &) = delete;
	Control &operator=(const Control &) = delete;
	std::string ask(const std::string &line);
	// `lines` in one write, then the first `answers` lines back.
	std::vector<std::string> ask_many(const std::string &lines, size_t answers);

private:
	int fd_ = -1;
};

// Sets an end's speed as a number (custom ones with BOTHER) and its stop bits.
void set_speed(int fd, unsigned speed, bool two_stop_bits = false);

// Sends "ping" from one client until one reaches the other, as after a write error,
// when pings sent before the relay empties the source are lost; returns what arrived.
std::string ping_until_carried(Client &from, Client &to);

// Runs clients/breaks.py with `args` after its rounds and seed under a relay, paced at
// 921600 baud or not; what it said ("ok", or the case that failed with its seed), and
// the relay's standard error. WIREPAIR_SEED replays a seed; else each run takes a new one.
std::string break_rounds(bool paced, int rounds, const std::vector<std::string> &args);

// Waits until process `pid` holds `path` open.
bool wait_holds_open(pid_t pid, const std::string &path, milliseconds limit = patience);
size_t open_descriptors(pid_t pid);

} // namespace wp
