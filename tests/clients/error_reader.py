# SPDX-License-Identifier: ISC
"""A pyserial reader of an end, with the parity and input flags given: prints
"ready" once they are set, then, once "END" came, what came before it in hex and
the end's TIOCGICOUNT counts of framing errors, overruns, parity errors and
breaks ("-" where the end has none): "read HEX F O P B".

usage: error_reader.py PATH PARITY [FLAG ...] [--hold FILE]
PARITY: E or N. FLAG: INPCK, PARMRK or IGNPAR, added to what pyserial set.
--hold FILE: read nothing until FILE is there.
"""
import fcntl
import os
import struct
import sys
import termios
import time

import serial
from patience import PATIENCE



def main():
    args = sys.argv[1:]
    hold = None
    if "--hold" in args:
        at = args.index("--hold")
        hold = args[at + 1]
        del args[at:at + 2]
    path, parity, flags = args[0], args[1], args[2:]
    port = serial.Serial(path, 9600, parity=parity, timeout=PATIENCE)
    if flags:
        attrs = termios.tcgetattr(port.fd)
        for flag in flags:
            attrs[0] |= getattr(termios, flag)
        if parity != "N":
            attrs[2] |= termios.PARENB  # a pseudo-terminal reads back without it
        termios.tcsetattr(port.fd, termios.TCSANOW, attrs)
    print("ready", flush=True)
    deadline = time.monotonic() + PATIENCE
    while hold is not None and not os.path.exists(hold) and time.monotonic() < deadline:
        time.sleep(0.01)
    got = b""
    while b"END" not in got:
        more = port.read(max(1, port.in_waiting))
        if not more:
            break
        got += more
    try:
        counts = struct.unpack("20i", fcntl.ioctl(port.fd, termios.TIOCGICOUNT, bytes(80)))
        said = "%d %d %d %d" % counts[6:10]
    except OSError:
        said = "-"
    print("read" if b"END" in got else "no END", got.split(b"END")[0].hex(), said, flush=True)


main()
