# SPDX-License-Identifier: ISC
"""Under wirepair's command: the first end sends "A", drops DTR and raises it
again, sends a break, then "B", each step once the second end has seen the one
before, so that the line's order is plain. Prints "ok", or what went wrong."""
import os
import termios

import serial
from patience import PATIENCE, until


def main():
    a = serial.Serial(os.environ["WIREPAIR_FIRST"], 9600, timeout=PATIENCE)
    b = serial.Serial(os.environ["WIREPAIR_SECOND"], 9600, timeout=PATIENCE)
    if a.write(b"A") != 1 or b.read(1) != b"A":
        return "no A"
    a.dtr = False
    if not until(lambda: not b.dsr):
        return "DSR stayed on"
    a.dtr = True
    if not until(lambda: b.dsr):
        return "DSR stayed off"
    termios.tcsendbreak(a.fd, 0)
    a.write(b"B")
    got = b.read(2)
    return "ok" if got == b"\0B" else "read " + got.hex()


print(main(), flush=True)
