# SPDX-License-Identifier: ISC
"""A session leader whose controlling terminal is PATH, with CLOCAL cleared so
that it watches its carrier: prints "watching" once its carrier is on, then,
when the carrier drops, what it saw: "hup" for SIGHUP, "eof" for a read at end
of file or EIO.

usage: carrier_watcher.py PATH
"""
import fcntl
import os
import signal
import struct
import sys
import termios
from patience import until


def carrier(fd):
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
    return bits & termios.TIOCM_CD != 0


def watch(path):
    hups = []
    signal.signal(signal.SIGHUP, lambda *_: hups.append(1))
    os.setsid()
    fd = os.open(path, os.O_RDWR)  # becomes its controlling terminal
    until(lambda: carrier(fd))
    attrs = termios.tcgetattr(fd)
    attrs[2] &= ~termios.CLOCAL
    attrs[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    print("watching", flush=True)
    until(lambda: hups)
    seen = ["hup"] if hups else []
    try:
        if os.read(fd, 10) == b"":
            seen.append("eof")
    except OSError:
        seen.append("eof")
    print(" ".join(seen), flush=True)


def main(path):
    pid = os.fork()
    if pid == 0:
        try:
            watch(path)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main(sys.argv[1])
