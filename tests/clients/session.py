# SPDX-License-Identifier: ISC
"""A client whose controlling terminal is an end, as a login shell's is: it runs
in a child that leads a session of its own, and learns what a hang-up brings."""
import os
import signal
import sys


def lead(function, *args):
    """Runs function(*args) in a child that leads a new session, and exits with
    its status; a message it exits with goes to standard error."""
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.setsid()
            function(*args)
        except SystemExit as stop:
            if isinstance(stop.code, str):
                print(stop.code, file=sys.stderr)
                status = 1
            else:
                status = stop.code or 0
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


def count_hangups():
    """A list that grows by one with each SIGHUP."""
    hups = []
    signal.signal(signal.SIGHUP, lambda *_: hups.append(1))
    return hups


def at_end(fd):
    """Whether a read gives end of file or EIO, as from a terminal hung up."""
    try:
        return os.read(fd, 10) == b""
    except OSError:
        return True
