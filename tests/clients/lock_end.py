# SPDX-License-Identifier: ISC
"""Locks an end as .NET, go-serial and Rust's serialport do (TIOCEXCL), says
"locked", then waits: SIGTERM unlocks and closes as their close() does, SIGUSR1
exits without closing, SIGKILL is a crash.

Words after the end:
  twice     it opens the end a second time, and SIGHUP closes that copy alone
  hidden    it makes itself undumpable first, as ssh-agent does, which hides
            its descriptors in /proc from every other process of its user
  churn N   it opens N copies, then echoes what it reads while it closes one
            copy every 10 ms, each close a cue for the relay to look for holders
"""
import ctypes
import fcntl
import os
import select
import signal
import sys
import termios
import time

PR_SET_DUMPABLE = 4


def open_end(path):
    return os.open(path, os.O_RDWR | os.O_NOCTTY)


def echo_while_closing(fd, copies):
    os.set_blocking(fd, False)
    while True:
        if select.select([fd], [], [], 0.01)[0]:
            os.write(fd, os.read(fd, 4096))
        if copies:
            os.close(copies.pop())


def main(path, words):
    if "hidden" in words and ctypes.CDLL(None).prctl(PR_SET_DUMPABLE, 0) != 0:
        sys.exit("prctl failed")
    fd = open_end(path)
    # Before the lock, which refuses every later open, this process's own included.
    copy = open_end(path) if "twice" in words else None
    copies = [open_end(path) for _ in range(int(words[words.index("churn") + 1]))] if "churn" in words else []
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
    if "churn" in words:
        echo_while_closing(fd, copies)
    # Not signal.pause(): a signal that comes just before it would leave it waiting for good.
    while True:
        time.sleep(0.2)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
