// SPDX-License-Identifier: ISC
// The telnet codec alone, fed what no peer in the suite sends: random streams cut
// anywhere, as a fuzzer would, and data with every 0xff, escaped and taken apart
// again in pieces of every size.
#include "../src/rfc2217.h"
#include "../src/telnet.h"
#include "../src/ends.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int served = 0;
constexpr int calling = 1;

// Feeds the stream in pieces of random size; the data the codec keeps, in order.
std::string decode_in_pieces(int port, std::string stream, std::mt19937 &random)
{
	std::string data;
	for (size_t at = 0; at < stream.size();) {
		const size_t n = std::min(stream.size() - at, static_cast<size_t>(random() % 64 + 1));
		std::string piece = stream.substr(at, n);
		size_t used = 0;
		const size_t kept = rfc2217_decode(port, piece.data(), piece.size(), used);
		EXPECT_LE(kept, used);
		EXPECT_GE(used, 1u);
		data += piece.substr(0, kept);
		const unsigned char *replies = nullptr;
		rfc2217_replies_sent(port, rfc2217_replies(port, &replies));  // as if sent at once
		at += used;
	}
	return data;
}

// Bytes a hostile or broken peer might send: mostly telnet's own, and COM-PORT's.
std::string garbage(std::mt19937 &random)
{
	constexpr unsigned char likely[] = {255, 254, 253, 252, 251, 250, 240, 243, 44, 0, 1, 5, 12, 101, 105};
	std::string s(random() % 2048, '\0');
	for (char &c : s)
		c = static_cast<char>(random() % 3 == 0 ? random() % 256 : likely[random() % sizeof likely]);
	return s;
}

TEST(TelnetCodec, TakesAnyStreamApartWithoutHarm)
{
	std::mt19937 random(2217);
	for (int run = 0; run < 2000; ++run) {
		const int port = run % 2 == 0 ? served : calling;
		rfc2217_start(port, port, port == calling);
		const std::string stream = garbage(random);
		EXPECT_LE(decode_in_pieces(port, stream, random).size(), stream.size());
		Settings s{};
		rfc2217_settings(port, s);
		EXPECT_TRUE(s.speed > 0 && s.data_bits >= 5 && s.data_bits <= 8) << "run " << run;
		EXPECT_TRUE(rfc2217_room_to_answer(port)) << "run " << run;
	}
}

// Escaped and decoded again, data comes back whole however the stream is cut,
// a doubled 0xff across two pieces included.
TEST(TelnetCodec, DataComesBackWholeThroughEscaping)
{
	std::mt19937 random(44);
	for (int run = 0; run < 500; ++run) {
		rfc2217_start(served, served, false);
		std::string data(random() % chunk_size + 1, '\0');
		for (char &c : data)
			c = static_cast<char>(random() % 4 == 0 ? 0xff : random() % 256);
		std::vector<char> out(2 * data.size());
		std::vector<size_t> end_of(data.size());
		const size_t m = telnet_escape(data.data(), data.size(), false, out.data(), end_of.data());
		EXPECT_EQ(end_of.back(), m);
		EXPECT_TRUE(decode_in_pieces(served, std::string(out.data(), m), random) == data) << "run " << run;
	}
}

// A command split anywhere is a command, never data: SET-BAUDRATE 57600, cut at
// each place in turn, leaves no byte of it in the data, and its answer whole.
TEST(TelnetCodec, ACommandCutAnywhereIsNoData)
{
	const std::string command("\xff\xfa\x2c\x01\x00\x00\xe1\x00\xff\xf0", 10);
	for (size_t cut = 1; cut < command.size(); ++cut) {
		rfc2217_start(served, served, false);
		const unsigned char *replies = nullptr;
		rfc2217_replies_sent(served, rfc2217_replies(served, &replies));
		std::string first = "a" + command.substr(0, cut);
		std::string second = command.substr(cut) + "b";
		size_t used = 0;
		std::string data = first.substr(0, rfc2217_decode(served, first.data(), first.size(), used));
		data += second.substr(0, rfc2217_decode(served, second.data(), second.size(), used));
		EXPECT_EQ(data, "ab") << "cut at " << cut;
		const size_t n = rfc2217_replies(served, &replies);
		const std::string answer(reinterpret_cast<const char *>(replies), n);
		EXPECT_EQ(answer, std::string("\xff\xfa\x2c\x65\x00\x00\xe1\x00\xff\xf0", 10)) << "cut at " << cut;
		Settings s{};
		rfc2217_settings(served, s);
		EXPECT_EQ(s.speed, 57600u);
	}
}

// A break keeps its place among the bytes of one segment: the bytes before it
// come first, the break is taken, then those after it, whether it came as
// SET-CONTROL's BREAK on or telnet's BRK.
TEST(TelnetCodec, StopsAtABreakSoThatItKeepsItsPlace)
{
	const std::string breaks[] = {std::string("\xff\xfa\x2c\x05\x05\xff\xf0\xff\xfa\x2c\x05\x06\xff\xf0", 14),
				      std::string("\xff\xf3", 2)};
	for (const std::string &brk : breaks) {
		rfc2217_start(served, served, false);
		rfc2217_take_breaks(served);
		std::string stream = "C" + brk + "D";
		size_t used = 0;
		const size_t kept = rfc2217_decode(served, stream.data(), stream.size(), used);
		EXPECT_EQ(stream.substr(0, kept), "C");
		EXPECT_EQ(rfc2217_take_breaks(served), 1);
		std::string rest = stream.substr(used);
		size_t rest_used = 0;
		const size_t rest_kept = rfc2217_decode(served, rest.data(), rest.size(), rest_used);
		EXPECT_EQ(rest.substr(0, rest_kept), "D");
		EXPECT_EQ(rest_used, rest.size());
		EXPECT_EQ(rfc2217_take_breaks(served), 0);
	}
}

// A server's answer the RFC does not allow (found by the fuzzer: data size 255)
// leaves the caller's settings as they were, in range.
TEST(TelnetCodec, ACallerIgnoresAnswersOutOfRange)
{
	const std::string answers[] = {std::string("\xff\xfa\x2c\x66\xff\xff\xff\xf0", 8), std::string("\xff\xfa\x2c\x66\x04\xff\xf0", 7),
				       std::string("\xff\xfa\x2c\x67\x09\xff\xf0", 7), std::string("\xff\xfa\x2c\x68\x07\xff\xf0", 7)};
	for (const std::string &answer : answers) {
		rfc2217_start(calling, calling, true);
		Settings before{};
		rfc2217_settings(calling, before);
		std::string stream = answer;
		size_t used = 0;
		EXPECT_EQ(rfc2217_decode(calling, stream.data(), stream.size(), used), 0u);
		Settings after{};
		rfc2217_settings(calling, after);
		EXPECT_EQ(after.data_bits, before.data_bits);
		EXPECT_EQ(after.parity, before.parity);
		EXPECT_EQ(after.stop_bits, before.stop_bits);
	}
}

} // namespace
