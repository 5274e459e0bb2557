// SPDX-License-Identifier: ISC
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace wp {

namespace {

int remaining_ms(Clock::time_point deadline)
{
	auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
	return left < 0 ? 0 : static_cast<int>(left);
}

// Bytes read, 0 if none came within timeout_ms, -1 at end of file.
ssize_t read_some(int fd, std::string &into, int timeout_ms)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return 0;
	char chunk[4096];
	ssize_t n = read(fd, chunk, sizeof chunk);
	if (n <= 0)
		return -1;
	into.append(chunk, static_cast<size_t>(n));
	return n;
}

// The exit status, or 128 plus the signal, as a shell reports it; -1 past the deadline.
int reap(pid_t pid, milliseconds limit)
{
	int status = 0;
	if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit))
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads into `into` until done(into); false if the deadline or the end of file came first.
bool read_until(int fd, std::string &into, const std::function<bool(const std::string &)> &done, milliseconds limit)
{
	auto deadline = Clock::now() + limit;
	while (!done(into) && Clock::now() < deadline)
		if (read_some(fd, into, remaining_ms(deadline)) < 0)
			break;
	return done(into);
}

void take_pending(int fd, std::string &into)
{
	while (read_some(fd, into, 0) > 0) {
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

// Only async-signal-safe calls: the test process may have threads.
[[noreturn]] void exec_child(const Launch &launch, int out, int err, char **argv, char **envp)
{
	dup2(out, 1);
	dup2(err, 2);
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
	execve(argv[0], argv, envp);
	_exit(127);
}

constexpr uid_t nobody = 65534;

// CI runs as root, which no lock, mode or ownership of an end ever stops.
void become_nobody()
{
	if (geteuid() != 0)
		return;
	if (setgroups(0, nullptr) < 0 || setgid(nobody) < 0 || setuid(nobody) < 0)
		FAIL() << "cannot become nobody: " << strerror(errno);
	// A change of user makes a process undumpable, hiding its open ends from nobody's
	// other processes (the relay among them) as no ordinary user's process is hidden.
	if (prctl(PR_SET_DUMPABLE, 1) < 0)
		FAIL() << "prctl: " << strerror(errno);
}

bool give_to_nobody(const std::string &path, mode_t mode)
{
	return chmod(path.c_str(), mode) == 0 && (geteuid() != 0 || chown(path.c_str(), nobody, nobody) == 0);
}

std::string build_dir()
{
	const char *dir = getenv("WIREPAIR_BUILD");
	return dir == nullptr ? "" : dir;
}

// Where the copies of what the tests start are.
std::string &staged()
{
	static std::string dir;
	return dir;
}

// The build and the sources may lie below a folder that only root may enter (a clone
// made in mktemp -d), where nobody could not start them: they are copied out first.
bool stage(const std::string &from, mode_t mode)
{
	const std::string to = staged() + from.substr(from.find_last_of('/'));
	return write_file(to, read_file(from)) && give_to_nobody(to, mode);
}

class BuildUnderTest : public testing::Environment {
	void SetUp() override
	{
		ASSERT_NE(build_dir(), "") << "WIREPAIR_BUILD names no build folder";
		const std::string built = build_dir() + "/wirepair";
		ASSERT_EQ(access(built.c_str(), X_OK), 0) << "no program at " << built << ": " << strerror(errno);
		staged() = temp_dir();
		ASSERT_TRUE(give_to_nobody(staged(), 0755)) << staged() << ": " << strerror(errno);
		for (const std::string &file : {built, build_dir() + "/libfault.so"})
			ASSERT_TRUE(stage(file, 0755)) << file << ": " << strerror(errno);
		for (const char *script : {"lock_end.py", "serial_both_ways.py"})
			ASSERT_TRUE(stage(WIREPAIR_SOURCE "/tests/clients/" + std::string(script), 0644)) << script;
		ASSERT_NO_FATAL_FAILURE(become_nobody());
	}
};

testing::Environment *const build_under_test = testing::AddGlobalTestEnvironment(new BuildUnderTest);

} // namespace

std::string program()
{
	return staged() + "/wirepair";
}

std::string client_script(const std::string &name)
{
	return staged() + "/" + name;
}

std::string fault_library()
{
	return staged() + "/libfault.so";
}

Launch with_args(std::vector<std::string> args)
{
	Launch launch;
	launch.args = std::move(args);
	return launch;
}

Launch with_fault(std::string words)
{
	Launch launch;
	launch.fault = std::move(words);
	return launch;
}

Relay::Relay(const Launch &launch)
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
	std::vector<std::string> argv = {launch.program.empty() ? program() : launch.program};
	argv.insert(argv.end(), launch.args.begin(), launch.args.end());
	std::vector<std::string> envp;
	for (char **e = environ; *e != nullptr; ++e)
		envp.emplace_back(*e);
	envp.insert(envp.end(), launch.env.begin(), launch.env.end());
	if (!launch.fault.empty()) {
		envp.push_back("LD_PRELOAD=" + fault_library());
		envp.push_back("WIREPAIR_FAULT=" + launch.fault);
	}
	// A sanitized build must accept the fault library ahead of its runtime, and its
	// leak check cannot run at exit when the descriptor limit is used up.
	envp.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (launch.nofile != 0 ? ":detect_leaks=0" : ""));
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

Relay::~Relay()
{
	if (pid_ > 0 && !exited_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	close(out_);
	close(err_);
}

std::string Relay::announce()
{
	auto has_line = [](const std::string &s) { return s.find('\n') != std::string::npos; };
	if (!read_until(out_, out_text_, has_line, patience))
		return "";
	size_t nl = out_text_.find('\n');
	std::string line = out_text_.substr(0, nl);
	out_text_.erase(0, nl + 1);
	return line;
}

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

std::string Relay::stderr_text()
{
	take_pending(err_, err_text_);
	return err_text_;
}

std::string Relay::stdout_rest()
{
	take_pending(out_, out_text_);
	return out_text_;
}

std::string Relay::wait_stderr(const std::string &text, milliseconds limit)
{
	read_until(err_, err_text_, [&](const std::string &s) { return s.find(text) != std::string::npos; }, limit);
	return err_text_;
}

std::string Relay::wait_stderr_lines(size_t lines, milliseconds limit)
{
	auto enough = [&](const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) >= lines; };
	read_until(err_, err_text_, enough, limit);
	return err_text_;
}

int Relay::wait_exit(milliseconds limit)
{
	int status = reap(pid_, limit);
	if (status == -1)
		return -1;
	exited_ = true;
	take_pending(err_, err_text_);
	take_pending(out_, out_text_);
	return status;
}

std::string Relay::wait_stdout(size_t n, milliseconds limit)
{
	read_until(out_, out_text_, [&](const std::string &s) { return s.size() >= n; }, limit);
	return out_text_;
}

bool Relay::stop()
{
	kill(pid_, SIGSTOP);
	return wait_stopped();
}

bool Relay::wait_stopped()
{
	int status = 0;
	return wait_until([&] { return waitpid(pid_, &status, WNOHANG | WUNTRACED) != 0; }) && WIFSTOPPED(status);
}

void Relay::resume()
{
	kill(pid_, SIGCONT);
}

Client::Client(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY))
{
	if (fd_ < 0)
		ADD_FAILURE() << "open " << path << ": " << strerror(errno);
}

Client::~Client()
{
	close(fd_);
}

void Client::send(const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
		if (n < 0) {
			ADD_FAILURE() << "write: " << strerror(errno);
			return;
		}
		done += static_cast<size_t>(n);
	}
}

std::string Client::receive(size_t n, milliseconds limit)
{
	auto deadline = Clock::now() + limit;
	std::string got;
	while (got.size() < n && Clock::now() < deadline) {
		struct pollfd p = {fd_, POLLIN, 0};
		if (poll(&p, 1, remaining_ms(deadline)) <= 0)
			continue;
		std::string chunk(n - got.size(), '\0');
		ssize_t k = read(fd_, &chunk[0], chunk.size());
		if (k <= 0)
			break;
		got.append(chunk, 0, static_cast<size_t>(k));
	}
	return got;
}

std::string ping_until_carried(Client &from, Client &to)
{
	std::string got;
	auto deadline = Clock::now() + patience;
	while (got.find("ping") == std::string::npos && Clock::now() < deadline) {
		from.send("ping");
		got += to.receive(4, milliseconds(250));
	}
	return got;
}

Outcome run(const std::vector<std::string> &argv, milliseconds limit)
{
	int out[2];
	if (pipe2(out, O_CLOEXEC) < 0)
		return {-1, std::string("pipe2: ") + strerror(errno)};
	std::vector<std::string> args = argv;
	auto av = pointers(args);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		execvp(av[0], av.data());
		_exit(127);
	}
	close(out[1]);
	Outcome o{-1, ""};
	auto deadline = Clock::now() + limit;
	read_until(out[0], o.output, [](const std::string &) { return false; }, limit);
	close(out[0]);
	o.status = reap(pid, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
	if (o.status == -1) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	return o;
}

bool wait_holds_open(pid_t pid, const std::string &path, milliseconds limit)
{
	char resolved[PATH_MAX];
	if (realpath(path.c_str(), resolved) == nullptr)
		return false;
	const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
	return wait_until(
		[&] {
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
	while (const struct dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n;
}

std::string Client::receive_until(const std::string &marker, milliseconds limit)
{
	std::string got;
	auto ends_with_marker = [&](const std::string &s) {
		return s.size() >= marker.size() && s.compare(s.size() - marker.size(), marker.size(), marker) == 0;
	};
	read_until(fd_, got, ends_with_marker, limit);
	return got;
}

namespace {

const Stream &stream(unsigned way)
{
	static const Stream ways[2] = {Stream(11), Stream(12)};
	return ways[way];
}

} // namespace

struct Duplex::Way {
	int from;
	int to;
	size_t n;
	const Stream &stream;
	Clock::time_point deadline;
	std::atomic<size_t> checked{0};
	std::string fault;

	void send()
	{
		for (size_t done = 0; done < n && Clock::now() < deadline;) {
			struct pollfd p = {from, POLLOUT, 0};
			if (poll(&p, 1, 100) != 1)
				continue;
			size_t most = std::min<size_t>(4096, n - done);
			const char *bytes = stream.at(done, most);
			ssize_t k = write(from, bytes, most);
			if (k > 0)
				done += static_cast<size_t>(k);
		}
	}

	void receive()
	{
		std::vector<char> buf(65536);
		size_t done = 0;
		while (done < n && fault.empty() && Clock::now() < deadline) {
			struct pollfd p = {to, POLLIN, 0};
			if (poll(&p, 1, 100) != 1)
				continue;
			ssize_t k = read(to, buf.data(), std::min(buf.size(), n - done));
			if (k <= 0)
				continue;
			const size_t same = stream.matching(done, buf.data(), static_cast<size_t>(k));
			done += same;
			if (same < static_cast<size_t>(k))
				fault = "byte " + std::to_string(done) + " altered or out of order";
			checked = done;
		}
		if (fault.empty() && done < n)
			fault = std::to_string(done) + " of " + std::to_string(n) + " bytes arrived in time";
	}
};

Duplex::Duplex(const std::string &first, const std::string &second, size_t n, milliseconds limit)
	: fds_{open(first.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), open(second.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)}
{
	auto deadline = Clock::now() + limit;
	ways_.emplace_back(new Way{fds_[0], fds_[1], n, stream(0), deadline, {0}, {}});
	ways_.emplace_back(new Way{fds_[1], fds_[0], n, stream(1), deadline, {0}, {}});
	for (auto &w : ways_) {
		threads_.emplace_back(&Way::send, w.get());
		threads_.emplace_back(&Way::receive, w.get());
	}
}

Duplex::~Duplex()
{
	finish();
	close(fds_[0]);
	close(fds_[1]);
}

size_t Duplex::arrived() const
{
	return std::min(ways_[0]->checked.load(), ways_[1]->checked.load());
}

std::string Duplex::finish()
{
	for (auto &t : threads_)
		if (t.joinable())
			t.join();
	std::string verdict;
	for (size_t i = 0; i < ways_.size(); ++i)
		if (!ways_[i]->fault.empty())
			verdict += (i == 0 ? "first to second: " : "second to first: ") + ways_[i]->fault + "\n";
	return verdict;
}

Pour::Pour(const std::string &path, std::string (*unit)(size_t))
	: fd_(open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK)), thread_([this, unit] {
		  std::string pending;
		  for (;;) {
			  if (pending.empty() && !on_)
				  break;
			  if (pending.empty())
				  pending = unit(units_++);
			  struct pollfd p = {fd_, POLLOUT, 0};
			  ssize_t k = poll(&p, 1, 100) == 1 ? write(fd_, pending.data(), pending.size()) : 0;
			  if (k > 0)
				  pending.erase(0, static_cast<size_t>(k));
		  }
	  })
{
}

Pour::~Pour()
{
	stop();
}

size_t Pour::stop()
{
	on_ = false;
	if (thread_.joinable())
		thread_.join();
	close(fd_);
	fd_ = -1;
	return units_;
}

bool wait_until(const std::function<bool()> &done, milliseconds limit)
{
	auto deadline = Clock::now() + limit;
	while (!done()) {
		if (Clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(milliseconds(5));
	}
	return true;
}

std::string read_file(const std::string &path)
{
	std::string s;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return s;
	while (read_some(fd, s, 0) > 0) {
	}
	close(fd);
	return s;
}

bool write_file(const std::string &path, const std::string &content)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	const bool whole = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
	return close(fd) == 0 && whole;
}

std::string every_byte()
{
	std::string all(256, '\0');
	for (int i = 0; i < 256; ++i)
		all[static_cast<size_t>(i)] = static_cast<char>(i);
	return all;
}

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

// Removes, when the test program ends, every folder temp_dir made.
struct TempDirs {
	std::vector<std::string> made;
	~TempDirs()
	{
		for (const auto &dir : made)
			nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	}
} temp_dirs;

} // namespace

std::string temp_dir()
{
	std::string templ = testing::TempDir() + "wirepair.XXXXXX";
	if (mkdtemp(&templ[0]) == nullptr)
		ADD_FAILURE() << "mkdtemp: " << strerror(errno);
	temp_dirs.made.push_back(templ);
	return templ;
}

} // namespace wp
