// SPDX-License-Identifier: ISC
// Messages on standard error, a line each: what failed, and errno's own text;
// errno is kept for the caller, as perror keeps it.
#pragma once

// "CALL: reason", for a system call that failed.
void warn_call(const char *call);
// The message, then ": reason".
void warn_errno(const char *format, ...) __attribute__((format(printf, 1, 2)));
