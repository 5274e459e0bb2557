// SPDX-License-Identifier: ISC
// Every number a user gives the program, in one grammar: decimal digits, and for
// a measure a fraction and an exponent too. No sign, no blank, no hex, no "inf".
#include "numbers.h"

#include <cerrno>
#include <cstdlib>

namespace {

const char *past_digits(const char *at)
{
	while (*at >= '0' && *at <= '9')
		++at;
	return at;
}

} // namespace

// A whole number at the start of text, no more than `most`: where it ends, or null.
const char *numbers_count(const char *text, unsigned long long most, unsigned long long &n)
{
	const char *end = past_digits(text);
	if (end == text)
		return nullptr;
	n = 0;
	for (const char *at = text; at < end; ++at) {
		const auto digit = static_cast<unsigned long long>(*at - '0');
		if (n > (most - digit) / 10)
			return nullptr;
		n = n * 10 + digit;
	}
	return end;
}

// "DIGITS[.DIGITS][e[-]DIGITS]" at the start of text: where it ends, or null.
const char *numbers_measure(const char *text, double &x)
{
	const char *end = past_digits(text);
	if (end == text)
		return nullptr;
	if (*end == '.') {
		const char *fraction = end + 1;
		end = past_digits(fraction);
		if (end == fraction)
			return nullptr;
	}
	if (*end == 'e' || *end == 'E') {
		const char *power = end + 1 + (end[1] == '-' || end[1] == '+' ? 1 : 0);
		end = past_digits(power);
		if (end == power)
			return nullptr;
	}
	char *read_to = nullptr;
	errno = 0;
	x = strtod(text, &read_to);
	return errno == 0 && read_to == end ? end : nullptr;
}

// The whole of text as one number: false if anything is left over.
bool numbers_whole_count(const char *text, unsigned long long most, unsigned long long &n)
{
	const char *end = text == nullptr ? nullptr : numbers_count(text, most, n);
	return end != nullptr && *end == '\0';
}

bool numbers_whole_measure(const char *text, double &x)
{
	const char *end = text == nullptr ? nullptr : numbers_measure(text, x);
	return end != nullptr && *end == '\0';
}
