// SPDX-License-Identifier: ISC
// What every test shares: the build under test, deadlines, files and folders.
// The build is the folder WIREPAIR_BUILD names; as root, the test process
// becomes nobody before the first test, as its users are.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <sys/types.h>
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
// Every build folder under test, whose line clients run under each relay.
std::vector<std::string> line_client_builds();

// For tables of cases, each with a `name`.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

// A failing case is shown by its name, not as a dump of its bytes. A test file's
// own namespace takes it in with `using wp::operator<<;`, where gtest looks for it.
template <typename Case> auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os)
{
	return os << c.name;
}

// The relay's one line on standard output, without its newline.
std::string announce_line(const std::string &first, const std::string &second);

// Polls `done` until it holds; false if the deadline came first.
bool wait_until(const std::function<bool()> &done, milliseconds limit = patience);
int remaining_ms(Clock::time_point deadline);
// Bytes read into `into`, 0 if none came within timeout_ms, -1 at end of file.
ssize_t read_some(int fd, std::string &into, int timeout_ms);
// Reads into `into` until done(into); false if the deadline or the end of file came first.
bool read_until(int fd, std::string &into, const std::function<bool(const std::string &)> &done, milliseconds limit);

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &content);
std::string every_byte();
// A folder removed when the test program ends.
std::string temp_dir();
// The words with each "{dir}" in them made `dir`.
std::vector<std::string> in_dir(const std::vector<std::string> &words, const std::string &dir);
// How many entries the folder holds, . and .. aside.
size_t entries_in(const std::string &dir);

} // namespace wp
