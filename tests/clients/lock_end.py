# SPDX-License-Identifier: ISC
"""Locks an end as .NET, go-serial and Rust's serialport do (TIOCEXCL), says
"locked", then waits: SIGTERM unlocks and closes as their close() does, SIGUSR1
exits without closing, SIGKILL is a crash. With "twice" it opens the end a
second time, and SIGHUP closes that copy alone."""
import fcntl
import os
import signal
import sys
import termios


def main(path, twice):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    # Before the lock, which refuses every later open, this process's own included.
    copy = os.open(path, os.O_RDWR | os.O_NOCTTY) if twice else None
    fcntl.ioctl(fd, termios.TIOCEXCL)

    def close_cleanly(*_):
        fcntl.ioctl(fd, termios.TIOCNXCL)
        os.close(fd)
        sys.exit(0)

    def close_copy(*_):
        os.close(copy)
        print("closed the copy", flush=True)

    signal.signal(signal.SIGTERM, close_cleanly)
    signal.signal(signal.SIGUSR1, lambda *_: os._exit(0))
    signal.signal(signal.SIGHUP, close_copy)
    print("locked", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:] == ["twice"])
