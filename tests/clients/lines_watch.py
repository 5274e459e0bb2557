# SPDX-License-Identifier: ISC
"""A client that watches its end's inputs: prints "ready" and its DSR, CD and CTS
once it has the end open, then those lines each time they change, as
"dsr=1 cd=0 cts=1 after MS" with the time since the last change, CHANGES times;
then "dcd N", N being TIOCGICOUNT's count of CD changes. It looks every few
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


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    was = inputs(fd)
    print("ready", was, flush=True)
    last = time.monotonic()
    for _ in range(int(sys.argv[2])):
        while inputs(fd) == was and time.monotonic() < last + PATIENCE:
            time.sleep(0.005)
        now = time.monotonic()
        was = inputs(fd)
        print(was, "after %d" % ((now - last) * 1000), flush=True)
        last = now
    counts = struct.unpack("20i", fcntl.ioctl(fd, termios.TIOCGICOUNT, bytes(80)))
    print("dcd", counts[3], flush=True)


main()
