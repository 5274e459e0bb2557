// SPDX-License-Identifier: ISC
// A bad line on demand: bytes dropped, hit by noise, framed badly or doubled at
// the rates --fault asks for, chunks held back, a carrier that drops and an end
// unplugged, each way on its own. Which bytes a
// fault falls on depends on the seed and on the byte's place in its way's stream
// alone, never on how the bytes came in chunks, so that a seed replays a run
// exactly. The model is a pure part: faults_hit, faults_delay_ms,
// faults_carrier_gap_ms, faults_unplug_gap_ms and faults_parse are its; what was
// sent so far, the carrier's and the unplugging's clocks, and what is asked on
// demand, are this file's.
#include "faults.h"
#include "clock.h"
#include "ends.h"
#include "numbers.h"
#include "trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double carrier_least_ms = 10;

Faults faults;
unsigned long long sent[2];  // each way's bytes seen so far: the next byte's place
unsigned long long next[2][3];  // bytes each way still to drop, flip and frame badly, on demand

// The carrier of the end a way's bytes go to: off from a drop's start until it is up.
struct Carrier {
	bool off;
	long long drop_ms;  // when the next drop starts, or the one under way started; 0: none
	unsigned long long drops;  // drops so far
};
Carrier carriers[2];

// The unplugging of the end a way's bytes go to; the end itself comes back.
struct Unplugging {
	long long at_ms;  // when the next starts; 0: none
	unsigned long long count;  // unpluggings so far
};
Unplugging unpluggings[2];

// A well-mixed 64-bit value of its input (splitmix64's finaliser).
unsigned long long mix(unsigned long long x)
{
	x += 0x9e3779b97f4a7c15ULL;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
	return x ^ (x >> 31);
}

// Uniform in [0, 1), one draw per seed, way, place and kind of fault. Kinds past
// the first four draw from a plane of their own, so that a seed keeps the faults
// it gave before they came. The seed is mixed before its plane is, so that no
// simple change of a seed (a bit, an offset) gives another seed's planes.
double draw(unsigned long long seed, int way, unsigned long long at, int kind)
{
	const unsigned long long place = at * 4 + static_cast<unsigned long long>(kind % 4);
	const unsigned long long plane = static_cast<unsigned long long>(way) + 2ULL * static_cast<unsigned long long>(kind / 4);
	const unsigned long long h = mix(mix(mix(seed) ^ plane) ^ mix(place));
	return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// The one bit that noise flips in the byte at place `at`.
unsigned char flipped_bit(unsigned long long seed, int way, unsigned long long at)
{
	return static_cast<unsigned char>(1U << static_cast<unsigned>(draw(seed, way, at, 6) * 8));
}

// "MS" or "MS~JITTER", in milliseconds, up to a minute.
bool take_delay(const char *value, FaultRates &r)
{
	double ms = 0;
	double jitter = 0;
	const char *end = numbers_measure(value, ms);
	if (end != nullptr && *end == '~')
		end = numbers_measure(end + 1, jitter);
	if (end == nullptr || *end != '\0' || ms > 60000 || jitter > ms)
		return false;
	r.delay_ms = ms;
	r.jitter_ms = jitter;
	return true;
}

// "MS/EVERY_MS": an outage lasts at most half the time between outages, and at
// least carrier_least_ms, so that a line changes no more than 100 times a second.
bool take_outage(const char *value, double &ms, double &every_ms)
{
	double lasts = 0;
	double every = 0;
	const char *end = numbers_measure(value, lasts);
	if (end == nullptr || *end != '/' || !numbers_whole_measure(end + 1, every) ||
	    !(lasts >= carrier_least_ms && every <= 3600000 && 2 * lasts <= every))
		return false;
	ms = lasts;
	every_ms = every;
	return true;
}

bool take_rate(const char *name, const char *value, FaultRates &r)
{
	if (value == nullptr) {
		r.overrun = r.overrun || strcmp(name, "overrun") == 0;
		return strcmp(name, "overrun") == 0;
	}
	if (strcmp(name, "delay") == 0)
		return take_delay(value, r);
	if (strcmp(name, "carrier") == 0)
		return take_outage(value, r.carrier_ms, r.carrier_every_ms);
	if (strcmp(name, "unplug") == 0)
		return take_outage(value, r.unplug_ms, r.unplug_every_ms);
	double p = 0;
	if (!numbers_whole_measure(value, p) || p > 1)
		return false;
	if (strcmp(name, "drop") == 0)
		r.drop = p;
	else if (strcmp(name, "flip") == 0)
		r.flip = p;
	else if (strcmp(name, "dup") == 0)
		r.dup = p;
	else if (strcmp(name, "frame") == 0)
		r.frame = p;
	else
		return false;
	return true;
}

// The next bytes asked to be dropped, flipped or framed badly take that fault, and
// no other.
void on_demand(int way, unsigned long long at, FaultHit &hit)
{
	if (next[way][0] > 0) {
		--next[way][0];
		hit = FaultHit{true, 0, false, false};
	} else if (next[way][1] > 0) {
		--next[way][1];
		hit = FaultHit{false, flipped_bit(faults.seed, way, at), false, false};
	} else if (next[way][2] > 0) {
		--next[way][2];
		hit = FaultHit{false, 0, false, true};
	}
}

bool can_hit(int way)
{
	const FaultRates &r = faults.ways[way];
	return r.drop > 0 || r.flip > 0 || r.frame > 0 || r.dup > 0 || next[way][0] > 0 || next[way][1] > 0 ||
	       next[way][2] > 0;
}

void trace_hit(int way, unsigned long long at, const FaultHit &hit, unsigned char was, unsigned char now)
{
	if (hit.dropped) {
		trace_event("%s end byte %llu dropped: %02x", end_name(way), at, was);
		return;
	}
	if (hit.flip_mask != 0)
		trace_event("%s end byte %llu flipped: %02x to %02x", end_name(way), at, was, now);
	if (hit.framed)
		trace_event("%s end byte %llu framing error: %02x", end_name(way), at, was);
	if (hit.doubled)
		trace_event("%s end byte %llu doubled: %02x", end_name(way), at, now);
}

} // namespace

// What befalls the byte at place `at` of way `way` (0: from the first end).
FaultHit faults_hit(const FaultRates &r, unsigned long long seed, int way, unsigned long long at)
{
	FaultHit hit{};
	hit.dropped = r.drop > 0 && draw(seed, way, at, 0) < r.drop;
	hit.framed = !hit.dropped && r.frame > 0 && draw(seed, way, at, 4) < r.frame;
	if (!hit.dropped && !hit.framed && r.flip > 0 && draw(seed, way, at, 1) < r.flip)
		hit.flip_mask = flipped_bit(seed, way, at);
	hit.doubled = !hit.dropped && r.dup > 0 && draw(seed, way, at, 2) < r.dup;
	return hit;
}

// How long the chunk whose first byte is at place `at` is held: the delay, give or
// take the jitter, drawn as a byte's faults are.
long long faults_delay_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long at)
{
	const double ms = r.delay_ms + r.jitter_ms * (2 * draw(seed, way, at, 3) - 1);
	return ms <= 0 ? 0 : static_cast<long long>(ms);  // whole milliseconds, as the relay waits
}

// The time from drop k of a way's carrier to the next: about the time asked, half
// of it more or less.
long long faults_carrier_gap_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long k)
{
	return static_cast<long long>(r.carrier_every_ms * (0.5 + draw(seed, way, k, 5)));
}

// The time from unplugging k of a way's receiving end to the next, drawn as the
// carrier's gaps are, from a plane of its own.
long long faults_unplug_gap_ms(const FaultRates &r, unsigned long long seed, int way, unsigned long long k)
{
	return static_cast<long long>(r.unplug_every_ms * (0.5 + draw(seed, way, k, 8)));
}

// "[first:|second:]kind=P[,kind=P...]" into f, for the way it names or both; false
// if it is not one.
bool faults_parse(const char *asked, Faults &f)
{
	bool ways[2] = {true, true};
	if (strncmp(asked, "first:", 6) == 0 || strncmp(asked, "second:", 7) == 0) {
		ways[asked[0] == 'f' ? 1 : 0] = false;
		asked = strchr(asked, ':') + 1;
	}
	char words[256];
	if (strlen(asked) >= sizeof words || asked[0] == '\0')
		return false;
	strcpy(words, asked);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy): its length was checked
	FaultRates r[2] = {f.ways[0], f.ways[1]};
	char *rest = words;
	for (char *kind = strsep(&rest, ","); kind != nullptr; kind = strsep(&rest, ",")) {
		char *value = strchr(kind, '=');
		if (value != nullptr)
			*value++ = '\0';
		for (int w = 0; w < 2; ++w)
			if (ways[w] && !take_rate(kind, value, r[w]))
				return false;
	}
	f.ways[0] = r[0];
	f.ways[1] = r[1];
	f.on = true;
	return true;
}

// Why the faults cannot be on this relay ("without --pace: overrun"), or null: an
// overrun needs a wire, and a carrier a command to see it.
const char *faults_impossible(const Faults &f, bool paced, bool command)
{
	for (const FaultRates &r : f.ways) {
		if (r.overrun && !paced)
			return "without --pace: overrun";
		if (r.carrier_every_ms > 0 && !command)
			return "without a command: carrier";
	}
	return nullptr;
}

// A way whose rates ask for a carrier that drops, or an end unplugged, and has
// none to come gets one.
void schedule_carriers()
{
	for (int w = 0; w < 2; ++w) {
		if (faults.ways[w].carrier_every_ms > 0 && carriers[w].drop_ms == 0)
			carriers[w].drop_ms = monotonic_ms() + faults_carrier_gap_ms(faults.ways[w], faults.seed, w, carriers[w].drops);
		Unplugging &u = unpluggings[w];
		if (faults.ways[w].unplug_every_ms > 0 && u.at_ms == 0)
			u.at_ms = monotonic_ms() + faults_unplug_gap_ms(faults.ways[w], faults.seed, w, u.count);
	}
}

void faults_start(const Faults &f)
{
	faults = f;
	faults.on = true;
	sent[0] = sent[1] = 0;
	carriers[0] = carriers[1] = Carrier{};
	unpluggings[0] = unpluggings[1] = Unplugging{};
	schedule_carriers();
}

// Faults asked for on demand change the rates in effect, or nothing; null, or why
// they cannot be.
const char *faults_change(const char *asked, bool paced, bool command)
{
	Faults f = faults;
	if (!faults_parse(asked, f))
		return "not one";
	const char *why = faults_impossible(f, paced, command);
	if (why != nullptr)
		return why;
	faults = f;
	schedule_carriers();
	return nullptr;
}

void faults_next(int way, FaultNext kind, unsigned long long n)
{
	next[way][static_cast<int>(kind)] = n;
}

// A carrier that is off comes back at the next tick.
void faults_clear()
{
	faults.ways[0] = faults.ways[1] = FaultRates{};
	memset(next, 0, sizeof next);
	for (Carrier &c : carriers)
		c.drop_ms = c.off ? c.drop_ms : 0;
	for (Unplugging &u : unpluggings)
		u.at_ms = 0;
}

bool faults_on()
{
	return faults.on;
}

// How long the n bytes just read for way `way` wait before they go; said in the
// trace. Called before faults_apply, which counts them.
long long faults_hold_ms(int way, size_t n)
{
	const FaultRates &r = faults.ways[way];
	if (r.delay_ms <= 0 || n == 0)
		return 0;
	const long long ms = faults_delay_ms(r, faults.seed, way, sent[way]);
	trace_event("%s end bytes %llu to %llu delayed %lld ms", end_name(way), sent[way], sent[way] + n - 1, ms);
	return ms;
}

bool faults_overrun(int way)
{
	return faults.ways[way].overrun;
}

// Whether end `end`'s carrier is off this moment, as the last tick left it.
bool faults_carrier_off(int end)
{
	return carriers[1 - end].off;
}

// Drops that start or end by now; true if a carrier went off or came back.
bool faults_carrier_tick()
{
	const long long now = monotonic_ms();
	bool changed = false;
	for (int w = 0; w < 2; ++w) {
		Carrier &c = carriers[w];
		const FaultRates &r = faults.ways[w];
		const auto up_ms = c.drop_ms + static_cast<long long>(r.carrier_ms);
		if (c.off && (r.carrier_every_ms <= 0 || now >= up_ms)) {
			c.off = false;
			++c.drops;
			c.drop_ms = r.carrier_every_ms <= 0 ? 0 : c.drop_ms + faults_carrier_gap_ms(r, faults.seed, w, c.drops);
			trace_event("%s end carrier on", end_name(1 - w));
			changed = true;
		} else if (!c.off && c.drop_ms != 0 && now >= c.drop_ms) {
			c.off = true;
			trace_event("%s end carrier off for %.0f ms", end_name(1 - w), r.carrier_ms);
			changed = true;
		}
	}
	return changed;
}

// When a carrier next goes off or comes back, in monotonic us; 0: never.
long long faults_carrier_next_us()
{
	long long first = 0;
	for (int w = 0; w < 2; ++w) {
		const Carrier &c = carriers[w];
		const long long at = c.off ? c.drop_ms + static_cast<long long>(faults.ways[w].carrier_ms) : c.drop_ms;
		first = earliest(first, c.off && faults.ways[w].carrier_every_ms <= 0 ? 1 : at * 1000);
	}
	return first;
}

// How long to unplug the end way `way`'s bytes go to, if that fell due now; 0: not.
// The next is timed from this one's start, and comes after it is over.
long long faults_unplug_due(int way)
{
	Unplugging &u = unpluggings[way];
	const FaultRates &r = faults.ways[way];
	const long long now = monotonic_ms();
	if (u.at_ms == 0 || now < u.at_ms || r.unplug_every_ms <= 0)
		return 0;
	++u.count;
	const long long after = u.at_ms + faults_unplug_gap_ms(r, faults.seed, way, u.count);
	const auto lasts = static_cast<long long>(r.unplug_ms);
	u.at_ms = after > now + lasts ? after : now + lasts + 1;
	return lasts;
}

long long faults_unplug_next_us()
{
	return earliest(unpluggings[0].at_ms * 1000, unpluggings[1].at_ms * 1000);
}

// The n bytes read for way `way` (0: from the first end), made what the line
// delivers, in place, with room for 2n. Each byte's error, LineError + 1, goes in
// `errors`, and their count in `erred`. Returns how many bytes there are now; each
// fault goes to the trace.
size_t faults_apply(int way, char *bytes, unsigned char *errors, int &erred, size_t n)
{
	erred = 0;
	if (!can_hit(way)) {
		sent[way] += n;  // rates of 0 cost nothing
		return n;
	}
	constexpr auto parity = static_cast<unsigned char>(static_cast<int>(LineError::parity) + 1);
	constexpr auto frame = static_cast<unsigned char>(static_cast<int>(LineError::frame) + 1);
	char kept[chunk_size];
	n = n < sizeof kept ? n : sizeof kept;
	memcpy(kept, bytes, n);
	size_t out = 0;
	for (size_t k = 0; k < n; ++k) {
		const unsigned long long at = sent[way]++;
		FaultHit hit = faults_hit(faults.ways[way], faults.seed, way, at);
		on_demand(way, at, hit);
		const auto was = static_cast<unsigned char>(kept[k]);
		const auto now = static_cast<unsigned char>(hit.framed ? 0 : was ^ hit.flip_mask);
		trace_hit(way, at, hit, was, now);
		if (hit.dropped)
			continue;
		const unsigned char error = hit.framed ? frame : hit.flip_mask != 0 ? parity : 0;
		for (int copies = hit.doubled ? 2 : 1; copies > 0; --copies) {
			errors[out] = error;
			erred += error != 0 ? 1 : 0;
			bytes[out++] = static_cast<char>(now);
		}
	}
	return out;
}
