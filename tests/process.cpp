// SPDX-License-Identifier: ISC
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace wp {

namespace {

// The exit status, or 128 plus the signal, as a shell reports it; -1 past the deadline.
int reap(pid_t pid, milliseconds limit)
{
	int status = 0;
	if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit))
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void take_pending(int fd, std::string &into)
{
	while (fd >= 0 && read_some(fd, into, 0) > 0) {
	}
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
	std::vector<char *> p;
	for (auto &s : strings)
		p.push_back(&s[0]);
	p.push_back(nullptr);
	return p;
}

// Only async-signal-safe calls, but for the PATH search: the test process has threads.
[[noreturn]] void exec_child(const Launch &launch, int out, int err, char **argv, char **envp)
{
	dup2(out, 1);
	dup2(launch.merged ? out : err, 2);
	int devnull = open("/dev/null", O_RDONLY);
	dup2(devnull, 0);
	// Whatever the test runner left open would shift the relay's descriptors.
	close_range(3, ~0U, 0);
	if (launch.nofile != 0) {
		struct rlimit r = {static_cast<rlim_t>(launch.nofile), static_cast<rlim_t>(launch.nofile)};
		setrlimit(RLIMIT_NOFILE, &r);
	}
	for (int fd = 3; fd < launch.taken_below; ++fd)
		dup2(0, fd);
	if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) < 0)
		_exit(126);
	for (int fd : launch.closed)
		close(fd);
	execvpe(argv[0], argv, envp);
	_exit(127);
}

} // namespace

Launch command(std::string program, std::vector<std::string> args)
{
	Launch launch;
	launch.program = std::move(program);
	launch.args = std::move(args);
	return launch;
}

Process::Process(const Launch &launch)
{
	int out[2];
	int err[2];
	if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
		ADD_FAILURE() << "pipe2: " << strerror(errno);
		return;
	}
	// Closed before the fork, so that the very first write finds no reader.
	for (int fd : launch.abandoned) {
		int &reader = fd == 1 ? out[0] : err[0];
		close(reader);
		reader = -1;
	}
	std::vector<std::string> argv = {launch.program};
	argv.insert(argv.end(), launch.args.begin(), launch.args.end());
	// What the launch names takes the place of ours: getenv finds the first.
	std::vector<std::string> envp = launch.env;
	for (char **e = environ; *e != nullptr; ++e) {
		const std::string name = std::string(*e).substr(0, std::string(*e).find('=') + 1);
		if (std::none_of(launch.env.begin(), launch.env.end(), [&](const std::string &v) { return v.rfind(name, 0) == 0; }))
			envp.emplace_back(*e);
	}
	auto av = pointers(argv);
	auto ev = pointers(envp);
	pid_ = fork();
	if (pid_ == 0)
		exec_child(launch, out[1], err[1], av.data(), ev.data());
	close(out[1]);
	close(err[1]);
	out_ = out[0];
	err_ = err[0];
	if (pid_ < 0)
		ADD_FAILURE() << "fork: " << strerror(errno);
}

Process::~Process()
{
	if (pid_ > 0 && !exited_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	close(out_);
	close(err_);
}

std::string Process::line()
{
	auto has_line = [](const std::string &s) { return s.find('\n') != std::string::npos; };
	if (!read_until(out_, out_text_, has_line, patience))
		return "";
	size_t nl = out_text_.find('\n');
	std::string line = out_text_.substr(0, nl);
	out_text_.erase(0, nl + 1);
	return line;
}

std::string Process::wait_stdout(size_t n, milliseconds limit)
{
	read_until(out_, out_text_, [&](const std::string &s) { return s.size() >= n; }, limit);
	return out_text_;
}

std::string Process::stdout_rest()
{
	take_pending(out_, out_text_);
	return out_text_;
}

std::string Process::wait_stderr_lines(size_t lines, milliseconds limit)
{
	auto enough = [&](const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= lines; };
	read_until(err_, err_text_, enough, limit);
	return err_text_;
}

std::string Process::stderr_text()
{
	take_pending(err_, err_text_);
	return err_text_;
}

int Process::wait_exit(milliseconds limit)
{
	int status = reap(pid_, limit);
	if (status == -1)
		return -1;
	exited_ = true;
	take_pending(err_, err_text_);
	take_pending(out_, out_text_);
	return status;
}

bool Process::stop()
{
	kill(pid_, SIGSTOP);
	return wait_stopped();
}

bool Process::wait_stopped()
{
	int status = 0;
	return wait_until([&] { return waitpid(pid_, &status, WNOHANG | WUNTRACED) != 0; }) && WIFSTOPPED(status);
}

void Process::resume()
{
	kill(pid_, SIGCONT);
}

namespace {

Launch as_relay(Launch launch)
{
	launch.program = program();
	// A sanitized build must accept the fault library ahead of its runtime, and its
	// leak check cannot run at exit when the descriptor limit is used up.
	launch.env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
			     (launch.nofile != 0 ? ":detect_leaks=0" : ""));
	return launch;
}

} // namespace

Relay::Relay(Launch launch) : Process(as_relay(std::move(launch))) {}

std::vector<std::string> Relay::ends()
{
	std::string line = announce();
	size_t mid = line.find(") <=> (");
	if (line.size() < 2 || line.front() != '(' || line.back() != ')' || mid == std::string::npos) {
		ADD_FAILURE() << "not an announce line: '" << line << "'";
		return {"", ""};
	}
	return {line.substr(1, mid - 1), line.substr(mid + 7, line.size() - mid - 8)};
}

Launch with_args(std::vector<std::string> args)
{
	Launch launch;
	launch.args = std::move(args);
	return launch;
}

Launch with_fault(const std::string &words)
{
	Launch launch;
	launch.env = {"LD_PRELOAD=" + fault_library(), "WIREPAIR_FAULT=" + words};
	return launch;
}

Outcome run(const std::vector<std::string> &argv, milliseconds limit)
{
	Launch launch = command(argv[0], {argv.begin() + 1, argv.end()});
	launch.merged = true;
	Process p(launch);
	const auto deadline = Clock::now() + limit;
	int status = -1;
	// Reading all the while, so that a program with much to say is never stuck on the pipe;
	// the wait for its exit paces the loop once its output has ended.
	while ((status = p.wait_exit(milliseconds(10))) == -1 && Clock::now() < deadline)
		p.wait_stdout(std::string::npos, milliseconds(10));
	return {status, p.stdout_rest()};
}

BusyLoops::BusyLoops(int n)
{
	const pid_t test = getpid();
	for (int i = 0; i < n; ++i) {
		const pid_t pid = fork();
		if (pid == 0) {
			// Gone with the test, whatever ends it, and holding none of its pipes.
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != test)
				_exit(0);
			for (int fd = 0; fd < 3; ++fd)
				close(fd);
			volatile unsigned long spins = 0;
			for (;;)
				spins = spins + 1;
		}
		if (pid > 0)
			pids_.push_back(pid);
	}
}

BusyLoops::~BusyLoops()
{
	for (const pid_t pid : pids_)
		kill(pid, SIGKILL);
	for (const pid_t pid : pids_)
		waitpid(pid, nullptr, 0);
}

} // namespace wp
