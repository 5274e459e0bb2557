// SPDX-License-Identifier: ISC
// The telnet codec and COM-PORT-OPTION under libFuzzer, alone: the input's first
// byte picks a side and how the stream is cut, the rest is what the peer sends.
// Besides the sanitizers' own faults, it stops at any broken promise: more data
// kept than was used, a reply queued in part, settings out of range.
#include "../../src/rfc2217.h"
#include "../../src/telnet.h"
#include "../../src/ends.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool kept, const char *promise)
{
	if (!kept) {
		fprintf(stderr, "telnet_fuzz: %s\n", promise);
		abort();
	}
}

// Every reply the codec owes is whole telnet: IAC commands, complete.
void check_replies(int port)
{
	const unsigned char *bytes = nullptr;
	const size_t n = rfc2217_replies(port, &bytes);
	Telnet whole{};
	telnet_start(whole, 0);
	for (size_t i = 0; i < n; ++i)
		check(telnet_take(whole, bytes[i]) != TelnetTook::data, "a reply carries data");
	check(whole.state == TelnetState::data, "a reply queued in part");
	rfc2217_replies_sent(port, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
	if (size == 0)
		return 0;
	const int port = input[0] & 1;
	const size_t piece = (input[0] >> 1) + 1;
	rfc2217_start(port, port, port == 1);
	char stream[4096];
	size_t n = size - 1 < sizeof stream ? size - 1 : sizeof stream;
	memcpy(stream, input + 1, n);
	for (size_t at = 0; at < n;) {
		char bytes[128];
		const size_t len = n - at < piece ? n - at : piece;
		memcpy(bytes, stream + at, len);
		size_t used = 0;
		const size_t kept = rfc2217_decode(port, bytes, len, used);
		check(used >= 1 && used <= len, "a piece used in part of nothing");
		check(kept <= used, "more data kept than used");
		at += used;
		check_replies(port);
		rfc2217_take_breaks(port);
	}
	Settings s{};
	rfc2217_settings(port, s);
	check(s.speed > 0 && s.data_bits >= 5 && s.data_bits <= 8, "settings out of range");
	check(rfc2217_room_to_answer(port), "no room to answer once all is sent");
	return 0;
}
