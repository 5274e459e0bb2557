# SPDX-License-Identifier: ISC
"""A client that watches its end's inputs: prints "ready" and its DSR, CD and CTS
once it has the end open, then those lines each time they change, as
"dsr=1 cd=0 cts=1 after MS" with the time since the last change, CHANGES times;
then "dcd N", N being TIOCGICOUNT's count of CD changes when it saw the last of
them, so that a change after it does not count. It looks every few
milliseconds rather than waiting in TIOCMIWAIT, which misses a change that comes
just before the wait begins.

usage: lines_watch.py PATH CHANGES
"""
import fcntl
import os
import struct
import sys
import termios
import time
from patience import PATIENCE



def inputs(fd):
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0]
    return "dsr=%d cd=%d cts=%d" % tuple(int(bits & b != 0) for b in (termios.TIOCM_DSR, termios.TIOCM_CD,
                                                                      termios.TIOCM_CTS))


def dcd_count(fd):
    return struct.unpack("20i", fcntl.ioctl(fd, termios.TIOCGICOUNT, bytes(80)))[3]


def sample(fd):
    """The inputs, with the count of CD changes as they stood then: a change
    between the two looks is looked at again."""
    while True:
        before = dcd_count(fd)
        seen = inputs(fd)
        count = dcd_count(fd)
        if count == before:
            return seen, count


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    was, count = sample(fd)
    print("ready", was, flush=True)
    last = time.monotonic()
    for _ in range(int(sys.argv[2])):
        now_seen, count = sample(fd)
        while now_seen == was and time.monotonic() < last + PATIENCE:
            time.sleep(0.005)
            now_seen, count = sample(fd)
        now = time.monotonic()
        was = now_seen
        print(was, "after %d" % ((now - last) * 1000), flush=True)
        last = now
    print("dcd", count, flush=True)


main()
