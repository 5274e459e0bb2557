// SPDX-License-Identifier: ISC
// Load on the ends: streams checked byte by byte as they arrive, and a pouring client.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace wp {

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

// 4 KiB of 'j', a pour's unit when nobody checks its bytes.
std::string junk(size_t);

// Keeps writing units to `path` from a thread of its own until stopped.
class Pour {
public:
	Pour(const std::string &path, std::string (*unit)(size_t));
	~Pour();
	Pour(const Pour &) = delete;
	Pour &operator=(const Pour &) = delete;
	// Stops after the unit in hand, unless its end takes nothing for a second;
	// returns how many units were begun.
	size_t stop();

private:
	int fd_;
	std::atomic<bool> on_{true};
	size_t units_ = 0;
	std::thread thread_;
};

} // namespace wp
