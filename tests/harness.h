// SPDX-License-Identifier: ISC
// Drives a real wirepair binary as its users do: a child process with its
// standard output and error on pipes, and clients on its slave devices.
// The build under test is the folder WIREPAIR_BUILD names; as root, the
// test process becomes nobody before the first test, as its users are.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe.h"

namespace wp {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for a loaded two-core machine; a passing test never waits it out.
constexpr milliseconds patience{20000};

// Copies of the build's program and fault library, and of the Python clients,
// made where an ordinary user can start them.
std::string program();
std::string fault_library();
std::string client_script(const std::string &name);

// For tables of cases, each with a `name`.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

struct Launch {
	std::vector<std::string> args;
	std::vector<std::string> env;  // NAME=value, added to ours
	std::string fault;             // words for the fault library; empty: not loaded
	long nofile = 0;               // RLIMIT_NOFILE for the child, when not 0
	int taken_below = 0;           // descriptors 3..taken_below-1 held open across exec
	std::string cwd;               // working folder for the child, when not empty
	std::string program;           // run this instead of the build's wirepair, when not empty
	std::vector<int> closed;       // standard streams the child starts without
	std::vector<int> abandoned;    // 1 or 2: on a pipe whose reader has gone
};

Launch with_args(std::vector<std::string> args);
Launch with_fault(std::string words);

class Relay {
public:
	explicit Relay(const Launch &launch = {});
	~Relay();
	Relay(const Relay &) = delete;
	Relay &operator=(const Relay &) = delete;

	pid_t pid() const { return pid_; }
	// The announce line without its newline; empty if none came before the deadline.
	std::string announce();
	// The two ends named in the announce line.
	std::vector<std::string> ends();
	// Waits until standard error holds `text`; returns all of it so far.
	std::string wait_stderr(const std::string &text, milliseconds limit = patience);
	std::string wait_stderr_lines(size_t lines, milliseconds limit = patience);
	// Exit status, or -1 if it did not exit; standard error is read to its end.
	int wait_exit(milliseconds limit = patience);
	// Standard error so far, whatever has reached the pipe included.
	std::string stderr_text();
	std::string stdout_rest();
	// Waits until standard output holds n bytes; returns all of it.
	std::string wait_stdout(size_t n, milliseconds limit = patience);
	// Stops it with SIGSTOP; false if it did not stop in time.
	bool stop();
	// False if it did not stop itself in time.
	bool wait_stopped();
	void resume();

private:
	pid_t pid_ = -1;
	int out_ = -1;
	int err_ = -1;
	std::string out_text_;
	std::string err_text_;
	bool exited_ = false;
};

// A client on one end: the slave device opened as a serial port is.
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

// Sends n bytes of a known stream each way between two ends at once, and checks
// every byte as it arrives. Non-blocking underneath, so a dead relay cannot hang it.
class Duplex {
public:
	Duplex(const std::string &first, const std::string &second, size_t n, milliseconds limit);
	~Duplex();
	Duplex(const Duplex &) = delete;
	Duplex &operator=(const Duplex &) = delete;
	// Bytes checked so far in the slower direction.
	size_t arrived() const;
	// Waits for both directions; empty if every byte arrived in order, else what went wrong.
	std::string finish();

private:
	struct Way;
	std::vector<std::unique_ptr<Way>> ways_;
	std::vector<std::thread> threads_;
	int fds_[2];
};

// Keeps writing units to `path` from a thread of its own until stopped.
class Pour {
public:
	Pour(const std::string &path, std::string (*unit)(size_t));
	~Pour();
	Pour(const Pour &) = delete;
	Pour &operator=(const Pour &) = delete;
	// Stops after the unit in hand; returns how many units were written.
	size_t stop();

private:
	int fd_;
	std::atomic<bool> on_{true};
	size_t units_ = 0;
	std::thread thread_;
};

// Sends "ping" from one client until one reaches the other, as after a write error,
// when pings sent before the relay empties the source are lost; returns what arrived.
std::string ping_until_carried(Client &from, Client &to);

struct Outcome {
	int status;  // exit status; -1 if it ran past the deadline and was killed
	std::string output;  // standard output and standard error together
};
// Runs a client program to its end.
Outcome run(const std::vector<std::string> &argv, milliseconds limit = patience);
// Waits until process `pid` holds `path` open.
bool wait_holds_open(pid_t pid, const std::string &path, milliseconds limit = patience);
size_t open_descriptors(pid_t pid);

// Polls `done` until it holds; false if the deadline came first.
bool wait_until(const std::function<bool()> &done, milliseconds limit = patience);
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &content);

std::string every_byte();
std::string temp_dir();

} // namespace wp
