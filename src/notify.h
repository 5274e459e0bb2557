// SPDX-License-Identifier: ISC
// A seccomp listener's requests: what the relay and an attacher both answer.
#pragma once

#include <cstddef>
#include <linux/seccomp.h>
#include <sys/types.h>

void notify_reply(int listener, unsigned long long id, int error, unsigned int flags);
bool notify_waits(int listener, unsigned long long id);
bool notify_receive(int listener, struct seccomp_notif &n);
bool notify_caller_device(int listener, const struct seccomp_notif &n, dev_t &device);
bool notify_caller_memory(int listener, const struct seccomp_notif &n, void *bytes, size_t size, bool write_it);
