# SPDX-License-Identifier: ISC
"""A session leader whose controlling terminal is PATH, with CLOCAL cleared so
that it watches its carrier: prints "watching" once its carrier is on, then,
when the carrier drops, what it saw: "hup" for SIGHUP, "eof" for a read at end
of file or EIO.

usage: carrier_watcher.py PATH
"""
import fcntl
import os
import struct
import sys
import termios
from patience import until
import session


def carrier(fd):
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
    return bits & termios.TIOCM_CD != 0


def watch(path):
    hups = session.count_hangups()
    fd = os.open(path, os.O_RDWR)  # becomes its controlling terminal
    until(lambda: carrier(fd))
    attrs = termios.tcgetattr(fd)
    attrs[2] &= ~termios.CLOCAL
    attrs[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    print("watching", flush=True)
    until(lambda: hups)
    seen = (["hup"] if hups else []) + (["eof"] if session.at_end(fd) else [])
    print(" ".join(seen), flush=True)


if __name__ == "__main__":
    session.lead(watch, sys.argv[1])
