// SPDX-License-Identifier: ISC
#pragma once

// What the kernel's table of sockets says of the connection's peer, when it is
// on this machine: its owner, and whether it has closed, leaving no socket (an
// orphan finishing its close, or TIME_WAIT, which loopback reuses).
struct PeerLocal {
	bool found;
	bool closed;
	long uid;
};

PeerLocal peer_local(int fd);
