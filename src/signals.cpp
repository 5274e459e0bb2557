// SPDX-License-Identifier: ISC
// SIGINT, SIGTERM and SIGHUP end the relay. With a trace or a command they are held
// off but in the relay's wait, so that one lets the trace be written out first, or
// is passed on to the command.
#include "signals.h"

#include <csignal>
#include <initializer_list>

namespace {

volatile sig_atomic_t caught = 0;
volatile sig_atomic_t caught_from_terminal = 0;
sigset_t wait_mask;  // the mask before they were held, to wait under
bool held = false;

void remember(int signal, siginfo_t *info, void * /*context*/)
{
	caught = signal;
	caught_from_terminal = info->si_code == SI_KERNEL ? 1 : 0;
}

} // namespace

// Before the relay says its ends: one that comes at once is taken in its wait.
void hold_ending_signals()
{
	sigset_t ending;
	sigemptyset(&ending);
	struct sigaction action {};
	action.sa_sigaction = remember;
	action.sa_flags = SA_SIGINFO;
	for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
		sigaddset(&ending, signal);
		sigaction(signal, &action, nullptr);
	}
	sigprocmask(SIG_BLOCK, &ending, &wait_mask);
	held = true;
}

// The mask to wait under, or null when they are not held.
const sigset_t *held_signals_mask()
{
	return held ? &wait_mask : nullptr;
}

// A command starts with the signals as the relay found them; one the relay sent it
// before its exec then ends it, not the relay's handler.
void release_ending_signals()
{
	if (!held)
		return;
	for (const int signal : {SIGINT, SIGTERM, SIGHUP})
		::signal(signal, SIG_DFL);
	sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
}

// The signal that came, 0 if none; from_terminal when the terminal's driver sent it,
// which sends it to the whole foreground group, a command there included.
int take_signal(bool &from_terminal)
{
	const int signal = caught;
	from_terminal = caught_from_terminal != 0;
	caught = 0;
	return signal;
}

// Ends as the signal would have ended the relay had it not been held off.
void die_of(int signal)
{
	struct sigaction action {};
	action.sa_handler = SIG_DFL;
	sigaction(signal, &action, nullptr);
	sigset_t it;
	sigemptyset(&it);
	sigaddset(&it, signal);
	sigprocmask(SIG_UNBLOCK, &it, nullptr);
	raise(signal);
}
