// SPDX-License-Identifier: ISC
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wp {

namespace {

// Serves as both the user and the group id.
constexpr uid_t nobody = 65534;

// CI runs as root, which no lock, mode or ownership of an end ever stops.
void become_nobody()
{
	if (geteuid() != 0)
		return;
	// The order matters: the groups and the group id must change while the process is still root,
	// for after setuid it may no longer change them.
	if (setgroups(0, nullptr) < 0 || setgid(nobody) < 0 || setuid(nobody) < 0)
		FAIL() << "cannot become nobody: " << strerror(errno);
	// A change of user makes a process undumpable, hiding its open ends from nobody's
	// other processes (the relay among them) as no ordinary user's process is hidden.
	if (prctl(PR_SET_DUMPABLE, 1) < 0)
		FAIL() << "prctl: " << strerror(errno);
}

bool give_to_nobody(const std::string &path, mode_t mode)
{
	// Only root may give a file away, so for an ordinary user setting the mode is enough and the
	// file stays that user's own.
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
bool stage(const std::string &from, mode_t mode, const std::string &as = "")
{
	// Without a name of its own the copy takes the last part of the path: "/b/libfault.so" becomes
	// "libfault.so" in the staging folder.
	const std::string to = staged() + "/" + (as.empty() ? from.substr(from.find_last_of('/') + 1) : as);
	return write_file(to, read_file(from)) && give_to_nobody(to, mode);
}

} // namespace

// Splits a colon-separated list, where the environment's value, even an empty one, takes the place
// of the compiled-in one. Empty parts are skipped: "a::b" gives "a" and "b", and an empty list
// gives no builds.
std::vector<std::string> line_client_builds()
{
	std::vector<std::string> builds;
	const char *all = getenv("WIREPAIR_BUILDS");
	std::string list = all != nullptr ? all : WIREPAIR_BUILDS;
	for (size_t at = 0; at <= list.size();) {
		const size_t end = list.find(':', at) == std::string::npos ? list.size() : list.find(':', at);
		if (end > at)
			builds.push_back(list.substr(at, end - at));
		at = end + 1;
	}
	return builds;
}

namespace {

// Runs once before the first test: it checks the build, copies what the tests start into a staging
// folder, then gives up root. The path helpers below point into that folder, so their results are
// usable only after this.
class BuildUnderTest : public testing::Environment {
	void SetUp() override
	{
		ASSERT_NE(build_dir(), "") << "WIREPAIR_BUILD names no build folder";
		const std::string built = build_dir() + "/wirepair";
		ASSERT_EQ(access(built.c_str(), X_OK), 0) << "no program at " << built << ": " << strerror(errno);
		staged() = temp_dir();
		// mkdtemp makes a folder that only its owner may enter, so it is opened up before anything
		// is put in it.
		ASSERT_TRUE(give_to_nobody(staged(), 0755)) << staged() << ": " << strerror(errno);
		for (const std::string &file : {built, build_dir() + "/libfault.so", build_dir() + "/lock_siege"})
			ASSERT_TRUE(stage(file, 0755)) << file << ": " << strerror(errno);
		for (const char *script : {"lock_end.py", "serial_both_ways.py", "modem_lines.py", "breaks.py", "whole_line.py",
					   "net_peer.py", "far_port.py", "error_reader.py", "lines_watch.py", "modbus_pair.py", "capture_lines.py",
					   "attached.py", "labgrid_console.py", "vanish.py", "unplugged.py", "carrier_watcher.py", "session.py", "tapped_board.py", "tapped_lines.py", "flushing_app.py", "tapped_overrun.py", "tapping.py",
					   "patience.py"})
			ASSERT_TRUE(stage(WIREPAIR_SOURCE "/tests/clients/" + std::string(script), 0644)) << script;
		// Every build calls its client line_client, so the copy carries the build folder's name to
		// keep one from overwriting another.
		for (const std::string &build : line_client_builds())
			ASSERT_TRUE(stage(build + "/line_client", 0755, "line_client-" + build.substr(build.rfind('/') + 1)))
				<< build;
		// This client is optional: where it was not built, the set-up goes on without it.
		if (access(WIREPAIR_GO_CLIENT, X_OK) == 0) {
			ASSERT_TRUE(stage(WIREPAIR_GO_CLIENT, 0755));
		}
		// Comes last, since the copying above may need root to read its sources. The wrapper is
		// needed because a fatal failure in a helper returns from that helper alone.
		ASSERT_NO_FATAL_FAILURE(become_nobody());
	}
};

// The variable exists so that the environment is registered before main runs; googletest owns the
// object and deletes it.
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

std::string announce_line(const std::string &first, const std::string &second)
{
	return "(" + first + ") <=> (" + second + ")";
}

// Never negative, because poll takes a negative timeout as a wait without end.
int remaining_ms(Clock::time_point deadline)
{
	auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
	return left < 0 ? 0 : static_cast<int>(left);
}

// Returns the count of bytes appended, 0 when nothing came in time, and -1 at end of file or on a
// read error, so callers can tell a quiet descriptor from a finished one.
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

// Tests what is already in the string before it reads, so earlier input can satisfy it at once. It
// gives up at the limit or when the descriptor ends, and judges once more by what had arrived.
bool read_until(int fd, std::string &into, const std::function<bool(const std::string &)> &done, milliseconds limit)
{
	auto deadline = Clock::now() + limit;
	while (!done(into) && Clock::now() < deadline)
		if (read_some(fd, into, remaining_ms(deadline)) < 0)
			break;
	return done(into);
}

// The condition is tested before the clock, so it is tried at least once even with a limit of
// zero.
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
	// A regular file always polls as ready, so a zero timeout still reads it to its end, where
	// read_some gives -1.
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
	// Closing comes first in the expression so that the descriptor is released after a short write
	// too.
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
		// FTW_DEPTH visits a folder's contents before the folder, which must be empty to be
		// removed; FTW_PHYS keeps the walk from following symbolic links out of it.
		for (const auto &dir : made)
			nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
	}
} temp_dirs;

} // namespace

std::string temp_dir()
{
	std::string templ = testing::TempDir() + "wirepair.XXXXXX";
	// mkdtemp writes the chosen name over the X's in place, so the string is the real path
	// afterwards.
	if (mkdtemp(&templ[0]) == nullptr)
		ADD_FAILURE() << "mkdtemp: " << strerror(errno);
	temp_dirs.made.push_back(templ);
	return templ;
}

std::vector<std::string> in_dir(const std::vector<std::string> &words, const std::string &dir)
{
	std::vector<std::string> out;
	// Takes each word by value, as replace alters it. Only the first "{dir}" in a word is filled
	// in: "{dir}/a" with "/tmp/x" gives "/tmp/x/a".
	for (std::string word : words) {
		const size_t at = word.find("{dir}");
		out.push_back(at == std::string::npos ? word : word.replace(at, 5, dir));
	}
	return out;
}

// A folder that cannot be opened counts as empty, and "." and ".." are left out of the count.
size_t entries_in(const std::string &dir)
{
	size_t n = 0;
	DIR *d = opendir(dir.c_str());
	for (const struct dirent *e = d == nullptr ? nullptr : readdir(d); e != nullptr; e = readdir(d))
		n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
	if (d != nullptr)
		closedir(d);
	return n;
}

} // namespace wp
