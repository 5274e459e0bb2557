// SPDX-License-Identifier: ISC
// Starting programs as the tests' users do: one launcher for every child, the
// relay, its clients and the tools around it, with its output on pipes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "harness.h"

namespace wp {

struct Launch {
	std::string program;           // a path, or a name looked up in PATH
	std::vector<std::string> args;
	std::vector<std::string> env;  // NAME=value, added to ours
	long nofile = 0;               // RLIMIT_NOFILE for the child, when not 0
	int taken_below = 0;           // descriptors 3..taken_below-1 held open across exec
	std::string cwd;               // working folder for the child, when not empty
	std::vector<int> closed;       // standard streams the child starts without
	std::vector<int> abandoned;    // 1 or 2: on a pipe whose reader has gone
	bool merged = false;           // standard error on standard output's pipe
};

Launch command(std::string program, std::vector<std::string> args);

// A child process, killed at the end of the test if it is still there.
class Process {
public:
	explicit Process(const Launch &launch);
	~Process();
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	pid_t pid() const { return pid_; }
	// The next line of standard output, without its newline; empty if none came in time.
	std::string line();
	// Waits until standard output holds n bytes; returns all of it.
	std::string wait_stdout(size_t n, milliseconds limit = patience);
	std::string stdout_rest();
	// Waits until standard error holds `lines` lines; returns all of it so far.
	std::string wait_stderr_lines(size_t lines, milliseconds limit = patience);
	// Standard error so far, whatever has reached the pipe included.
	std::string stderr_text();
	// Exit status, or 128 plus the signal, or -1 if it did not end in time;
	// its output is read to the end.
	int wait_exit(milliseconds limit = patience);
	// SIGSTOP, and SIGCONT; false if it did not stop in time.
	bool stop();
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

// The program under test. Its program is always the build's, whatever the launch names.
class Relay : public Process {
public:
	explicit Relay(Launch launch = {});
	// The announce line without its newline; empty if none came before the deadline.
	std::string announce() { return line(); }
	// The two ends named in the announce line.
	std::vector<std::string> ends();
};

Launch with_args(std::vector<std::string> args);
// With the fault library preloaded and given these words (see fault.cpp).
Launch with_fault(const std::string &words);

// Processes that spin on a core each while a test runs, as a loaded machine does.
class BusyLoops {
public:
	explicit BusyLoops(int n);
	~BusyLoops();
	BusyLoops(const BusyLoops &) = delete;
	BusyLoops &operator=(const BusyLoops &) = delete;

private:
	std::vector<pid_t> pids_;
};

struct Outcome {
	int status;          // exit status; -1 if it ran past the deadline and was killed
	std::string output;  // standard output and standard error together
};
// Runs a program to its end.
Outcome run(const std::vector<std::string> &argv, milliseconds limit = patience);

} // namespace wp
