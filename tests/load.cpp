// SPDX-License-Identifier: ISC
#include "load.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace wp {

namespace {

const Stream &stream(unsigned way)
{
	static const Stream ways[2] = {Stream(11), Stream(12)};
	return ways[way];
}

} // namespace

// Held by pointer because the threads keep its address, which must not move when ways_ grows.
struct Duplex::Way {
	int from;
	int to;
	size_t n;
	const Stream &stream;
	Clock::time_point deadline;
	std::atomic<size_t> checked{0};
	std::string fault;

	void send() { send_stream(from, stream, n, deadline); }
	void receive() { fault = check_stream(to, stream, n, deadline, checked); }
};

Duplex::Duplex(const std::string &first, const std::string &second, size_t n, milliseconds limit)
	: fds_{open(first.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), open(second.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)}
{
	// Both directions share one deadline, counted from here.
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
	// Joins first, so that no thread still uses a descriptor when it is closed.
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
	// A fault is a plain string written by its receiving thread, so it is read only after the
	// join. A second call, as from the destructor, finds nothing to join and gives the same
	// verdict.
	for (auto &t : threads_)
		if (t.joinable())
			t.join();
	std::string verdict;
	for (size_t i = 0; i < ways_.size(); ++i)
		if (!ways_[i]->fault.empty())
			verdict += (i == 0 ? "first to second: " : "second to first: ") + ways_[i]->fault + "\n";
	return verdict;
}

// thread_ is declared last, so on_ and units_ are set before the thread reads them.
Pour::Pour(const std::string &path, std::string (*unit)(size_t))
	: fd_(open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK)), thread_([this, unit] {
		  std::string pending;
		  int idle_after_stop = 0;  // polls of 100 ms with no room since stop()
		  for (;;) {
			  // Once stopped, a unit that cannot go for a second is given up: its end may have no reader.
			  if (!on_ && (pending.empty() || idle_after_stop == 10))
				  break;
			  // A new unit is begun only when the last has gone whole: if 1000 of 4096 bytes are
			  // taken, the other 3096 go next.
			  if (pending.empty())
				  pending = unit(units_++);
			  struct pollfd p = {fd_, POLLOUT, 0};
			  ssize_t k = poll(&p, 1, 100) == 1 ? write(fd_, pending.data(), pending.size()) : 0;
			  if (k > 0)
				  pending.erase(0, static_cast<size_t>(k));
			  else if (!on_)
				  ++idle_after_stop;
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
	// After the join, since the thread writes to fd_. A repeated stop() closes -1, which merely
	// fails.
	close(fd_);
	fd_ = -1;
	return units_;
}

std::string junk(size_t)
{
	return std::string(4096, 'j');
}

} // namespace wp
