// SPDX-License-Identifier: ISC
// Clients on the ends, opened as serial ports are, and what the tests learn
// of the processes that hold them.
#pragma once

#include <string>
#include <sys/types.h>

#include "harness.h"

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

// Sets an end's speed as a number (custom ones with BOTHER) and its stop bits.
void set_speed(int fd, unsigned speed, bool two_stop_bits = false);

// Sends "ping" from one client until one reaches the other, as after a write error,
// when pings sent before the relay empties the source are lost; returns what arrived.
std::string ping_until_carried(Client &from, Client &to);

// Waits until process `pid` holds `path` open.
bool wait_holds_open(pid_t pid, const std::string &path, milliseconds limit = patience);
size_t open_descriptors(pid_t pid);

} // namespace wp
