# SPDX-License-Identifier: ISC
"""Breaks in their place: run as wirepair's command, it sends random bytes, a break,
and more random bytes from the first end, ROUNDS times for every case, and checks
that the second end reads the bytes with one marker exactly where the break was,
as its input settings make a UART's break. Prints "ok", or the first case that
failed and how.

usage: breaks.py ROUNDS [SPEED]
SPEED: both ends' baud rate (for a paced relay); 9600 by default.
"""
import fcntl
import os
import random
import select
import sys
import termios
import threading
import time

TCSBRKP = 0x5425
TIOCSBRK = 0x5427
TIOCCBRK = 0x5428
PATIENCE = 20
SPEEDS = {9600: termios.B9600, 115200: termios.B115200, 921600: termios.B921600}


def tcsbrk(fd):
    termios.tcsendbreak(fd, 0)


def tcsbrkp(fd):
    fcntl.ioctl(fd, TCSBRKP, 0)


def pair(fd):
    fcntl.ioctl(fd, TIOCSBRK)
    time.sleep(0.05)
    fcntl.ioctl(fd, TIOCCBRK)


REQUESTS = {"TCSBRK": tcsbrk, "TCSBRKP": tcsbrkp, "TIOCSBRK-TIOCCBRK": pair}
MODES = {"PARMRK": termios.PARMRK, "PARMRK-ISTRIP": termios.PARMRK | termios.ISTRIP,
         "IGNBRK": termios.IGNBRK, "none": 0}


def expected(mode, before, after):
    if mode == "IGNBRK":
        return before + after
    if mode == "none":
        return before + b"\0" + after
    if mode == "PARMRK":
        return before.replace(b"\xff", b"\xff\xff") + b"\xff\0\0" + after.replace(b"\xff", b"\xff\xff")
    strip = bytes(b & 0x7f for b in range(256))
    return before.translate(strip) + b"\xff\0\0" + after.translate(strip)


def open_end(name, speed, iflag=0):
    fd = os.open(os.environ[name], os.O_RDWR | os.O_NOCTTY)
    attrs = termios.tcgetattr(fd)
    attrs[0] = iflag
    attrs[1] = 0
    attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] = 0
    attrs[4] = attrs[5] = SPEEDS[speed]
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def read_all(fd, want, start_after, got):
    time.sleep(start_after)
    deadline = time.monotonic() + PATIENCE
    while len(got) < want and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.5)[0]:
            got += os.read(fd, 65536)


def one(request, mode, ahead, behind, late, speed):
    before = random.randbytes(ahead)
    after = random.randbytes(behind)
    want = expected(mode, before, after)
    a = open_end("WIREPAIR_FIRST", speed)
    b = open_end("WIREPAIR_SECOND", speed, MODES[mode])
    got = bytearray()
    reader = threading.Thread(target=read_all, args=(b, len(want), 0.3 if late else 0, got))
    reader.start()
    os.write(a, before) if before else None
    REQUESTS[request](a)
    os.write(a, after) if after else None
    reader.join(PATIENCE + 5)
    # A byte more than wanted would be a marker too many: wait a moment for it.
    if len(got) == len(want) and select.select([b], [], [], 0.2)[0]:
        got += os.read(b, 65536)
    os.close(a)
    os.close(b)
    if bytes(got) == want:
        return None
    at = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), min(len(got), len(want)))
    return f"{len(got)} of {len(want)} bytes, first difference at {at}"


def main(rounds, speed):
    for r in range(rounds):
        for request in REQUESTS:
            for mode in MODES:
                for size in (0, 1000, 20000):
                    for late in (False, True):
                        problem = one(request, mode, size, size, late, speed)
                        if problem:
                            reader = "late" if late else "eager"
                            print(f"round {r}: {request} under {mode}, {size} bytes ahead and behind, "
                                  f"{reader} reader: {problem}", flush=True)
                            return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 9600))
