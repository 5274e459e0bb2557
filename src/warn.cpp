// SPDX-License-Identifier: ISC
#include "warn.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void warn_call(const char *call)
{
	const int error = errno;
	fprintf(stderr, "%s: %s\n", call, strerror(error));
	errno = error;
}

void warn_errno(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
	const int error = errno;
	va_list args;
	va_start(args, format);
	// The analyzer of clang 14 loses va_start here.
	vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
	va_end(args);
	fprintf(stderr, ": %s\n", strerror(error));
	errno = error;
}
