// SPDX-License-Identifier: ISC
// Who is at the far end of a connection from this machine, as the kernel's table
// of sockets (sock_diag) says: an exact lookup by the connection's addresses.
#include "peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// An IPv4 peer of a server on an IPv6 address comes as ::ffff:a.b.c.d.
void unmap_v4(struct sockaddr_storage &a)
{
	const auto &in6 = reinterpret_cast<const struct sockaddr_in6 &>(a);
	if (a.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
		return;
	struct sockaddr_in in {};
	in.sin_family = AF_INET;
	in.sin_port = in6.sin6_port;
	memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, sizeof in.sin_addr);
	memcpy(&a, &in, sizeof in);
}

// Where the socket the address names is, for the kernel's table of sockets.
void diag_address(const struct sockaddr_storage &a, __be16 &port, __be32 (&address)[4])
{
	if (a.ss_family == AF_INET) {
		const auto &in = reinterpret_cast<const struct sockaddr_in &>(a);
		port = in.sin_port;
		address[0] = in.sin_addr.s_addr;
		return;
	}
	const auto &in6 = reinterpret_cast<const struct sockaddr_in6 &>(a);
	port = in6.sin6_port;
	memcpy(address, &in6.sin6_addr, sizeof address);
}

} // namespace

PeerLocal peer_local(int fd)
{
	struct sockaddr_storage peer {};
	struct sockaddr_storage self {};
	socklen_t peer_len = sizeof peer;
	socklen_t self_len = sizeof self;
	if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) < 0 ||
	    getsockname(fd, reinterpret_cast<struct sockaddr *>(&self), &self_len) < 0)
		return {};
	unmap_v4(peer);
	unmap_v4(self);
	struct {
		struct nlmsghdr header;
		struct inet_diag_req_v2 request;
	} ask {};
	ask.header.nlmsg_len = sizeof ask;
	ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	ask.header.nlmsg_flags = NLM_F_REQUEST;
	ask.request.sdiag_family = static_cast<__u8>(peer.ss_family);
	ask.request.sdiag_protocol = IPPROTO_TCP;
	ask.request.idiag_states = ~0U;
	diag_address(peer, ask.request.id.idiag_sport, ask.request.id.idiag_src);
	diag_address(self, ask.request.id.idiag_dport, ask.request.id.idiag_dst);
	ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
	const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
	alignas(struct nlmsghdr) char answer[1024];
	const ssize_t n = diag < 0 || send(diag, &ask, sizeof ask, 0) < 0 ? -1 : recv(diag, answer, sizeof answer, 0);
	if (diag >= 0)
		close(diag);
	const auto *header = reinterpret_cast<const struct nlmsghdr *>(answer);
	if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(struct inet_diag_msg))) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
		return {};
	struct inet_diag_msg found {};
	memcpy(&found, NLMSG_DATA(header), sizeof found);
	return {true, found.idiag_inode == 0, static_cast<long>(found.idiag_uid)};
}

