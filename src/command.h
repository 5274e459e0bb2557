// SPDX-License-Identifier: ISC
// The command run beside the relay, under its filter, and programs attached.
#pragma once

#include <sys/types.h>

// The command run with the lines served, once started.
struct Command {
	pid_t pid;    // 0: none
	int pidfd;    // readable once it has ended
};

struct Lines;

bool start_command(char **argv, const char *const name[2], Command &command, Lines &lines);
bool command_fork(Command &c, int &listener, int &error, void (*then)(void *context, int listener), void *context);
ssize_t command_send_with_fd(int socket, const void *bytes, size_t n, int fd);
void command_pass_listener(int socket, int listener, int error);
int command_take_listener(int socket, int &error);
void command_close_from(int lowest);
[[noreturn]] void command_exec(char **argv);

int attach_run(const char *path, char **argv);
void pass_on(const Command &command, int signal, bool from_terminal);
int command_status(const Command &command);
void stop_command(const Command &command);
