// SPDX-License-Identifier: ISC
// A bad line on demand: its rates, what befalls each byte, and the calls that ask.
#pragma once

#include <cstddef>

// A bad line's rates, for one way: each byte dropped, hit by noise, received with a
// framing error, or doubled.
struct FaultRates {
	double drop;
	double flip;
	double dup;
	double delay_ms;   // each chunk held this long before it goes
	double jitter_ms;  // give or take up to this much
	double frame;
	bool overrun;      // with --pace, what the receiving end cannot take is lost
	double carrier_ms;        // the receiving end's DCD drops this long,
	double carrier_every_ms;  // about this often; 0: never
	double unplug_ms;         // the receiving end is unplugged this long,
	double unplug_every_ms;   // about this often; 0: never
};

struct Faults {
	bool on;
	unsigned long long seed;
	FaultRates ways[2];  // 0: the bytes the first end sends
};

// What befalls one byte.
struct FaultHit {
	bool dropped;
	unsigned char flip_mask;  // the bit noise flips; 0: none
	bool doubled;
	bool framed;  // received as a NUL with a framing error
};

enum class FaultNext { drop, flip, frame };

// faults.cpp
FaultHit faults_hit(const FaultRates &r, unsigned long long seed, int way, unsigned long long at);
bool faults_parse(const char *asked, Faults &f);
void faults_start(const Faults &f);
const char *faults_impossible(const Faults &f, bool paced, bool command);
const char *faults_change(const char *asked, bool paced, bool command);
void faults_next(int way, FaultNext kind, unsigned long long n);
void faults_clear();
bool faults_on();
size_t faults_apply(int way, char *bytes, unsigned char *errors, int &erred, size_t n);
long long faults_delay_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long at);
long long faults_carrier_gap_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long k);
long long faults_hold_ms(int way, size_t n);
bool faults_overrun(int way);
bool faults_carrier_off(int end);
bool faults_carrier_tick();
long long faults_carrier_next_us();
long long faults_unplug_gap_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long k);
long long faults_unplug_due(int way);
long long faults_unplug_next_us();
