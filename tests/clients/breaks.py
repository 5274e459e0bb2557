# SPDX-License-Identifier: ISC
"""Breaks in their place: run as wirepair's command, it sends bytes, a break and
more bytes from the first end, then a sentinel, and checks that the second end
reads exactly the bytes with one marker where the break was, as its input
settings make a UART's break, and the sentinel right after. Prints "ok", or the
first case that failed, how, and the seed that replays it.

usage: breaks.py ROUNDS SEED [--speed N] [--requests A,B] [--modes A,B] [--sizes N,M]
                 [--readers eager,late]
       breaks.py 1 SEED --changing BREAKS
SEED: the first round's; each round after it takes the next.
--changing: a receiver under PARMRK sets VMIN and IXANY over and over while BREAKS
breaks come; prints "ok" if none of its changes was lost.
"""
import argparse
import fcntl
import os
import random
import select
import sys
import termios
import threading
import time
import patience

TCSBRKP = 0x5425
TIOCSBRK = 0x5427
TIOCCBRK = 0x5428
PATIENCE = 3 * patience.PATIENCE
SPEEDS = {9600: termios.B9600, 115200: termios.B115200, 921600: termios.B921600}
SENTINEL = b"\x01\x02\x03end"
# As much as a receiver's line discipline holds: a late reader starts once it holds this.
HELD = 4000


def pair(fd):
    fcntl.ioctl(fd, TIOCSBRK)
    time.sleep(0.05)
    fcntl.ioctl(fd, TIOCCBRK)


REQUESTS = {"TCSBRK": lambda fd: termios.tcsendbreak(fd, 0),
            "TCSBRKP": lambda fd: fcntl.ioctl(fd, TCSBRKP, 0),
            "TIOCSBRK-TIOCCBRK": pair}
MODES = {"PARMRK": termios.PARMRK, "PARMRK-ISTRIP": termios.PARMRK | termios.ISTRIP,
         "IGNBRK": termios.IGNBRK, "none": 0}
SIZES = (0, 1000, 8000, 20000, 60000)
TEXT = bytes(range(0x20, 0x7f))


# Asked for from a child: Python holds its lock through these calls, and the relay
# may hold one until the reader has read.
# Returns how long it took.
def ask(request, fd):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            REQUESTS[request](fd)
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    return time.monotonic() - start


def content(rng, kind, n):
    if kind == "random":
        return rng.randbytes(n)
    return bytes(rng.choice(TEXT) for _ in range(n))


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


def unread(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)


def read_all(fd, want, got, start):
    start()
    deadline = time.monotonic() + PATIENCE
    while len(got) < want and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.5)[0]:
            got += os.read(fd, 65536)


# Written without waiting for room: once there is none, and the receiver holds all
# it can, a late reader may start.
def write_all(fd, data, stuck):
    os.set_blocking(fd, False)
    while data:
        try:
            data = data[os.write(fd, data):]
        except BlockingIOError:
            stuck()
            select.select([], [fd], [], 0.05)
    os.set_blocking(fd, True)


def one(rng, request, mode, size, kind, late, speed):
    before = content(rng, kind, size)
    after = content(rng, kind, size)
    want = expected(mode, before, after) + SENTINEL
    a = open_end("WIREPAIR_FIRST", speed)
    b = open_end("WIREPAIR_SECOND", speed, MODES[mode])
    go = threading.Event()
    got = bytearray()

    # Late: nothing is read until the break request returned, or the bytes before it
    # fill every buffer on the way.
    def start():
        if late:
            go.wait(PATIENCE)

    reader = threading.Thread(target=read_all, args=(b, len(want), got, start))
    reader.start()
    write_all(a, before, lambda: unread(b) >= HELD and go.set())
    took = ask(request, a)
    go.set()
    os.write(a, after + SENTINEL)
    reader.join(PATIENCE + 5)
    os.close(a)
    os.close(b)
    # The sender's break lasts as long as on a port, whatever the receiver holds.
    if request != "TIOCSBRK-TIOCCBRK" and not 0.2 <= took < 5:
        return f"the break request took {took:.3f} s"
    if bytes(got) == want:
        return None
    at = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), min(len(got), len(want)))
    return f"{len(got)} of {len(want)} bytes, first difference at {at}: {bytes(got[at:at + 6])!r}"


def table(rounds, seed, speed, requests, modes, sizes, readers):
    for r in range(rounds):
        rng = random.Random(seed + r)
        for request in requests:
            for mode in modes:
                for size in sizes:
                    for kind in ("text", "random"):
                        for late in (reader == "late" for reader in readers):
                            problem = one(rng, request, mode, size, kind, late, speed)
                            if problem:
                                print(f"seed {seed + r}: {request} under {mode}, {size} bytes of {kind} ahead "
                                      f"and behind, {'late' if late else 'eager'} reader: {problem}", flush=True)
                                return 1
    print("ok", flush=True)
    return 0


# A receiver that sets its own VMIN and IXANY about 1,500 times a second; a change
# of its own that it does not read back is lost.
def changing(seed, breaks):
    rng = random.Random(seed)
    a = open_end("WIREPAIR_FIRST", 9600)
    b = open_end("WIREPAIR_SECOND", 9600, termios.PARMRK)
    done = threading.Event()
    lost = []

    def change():
        attrs = termios.tcgetattr(b)
        k = 0
        while not done.is_set():
            now = termios.tcgetattr(b)
            if now[6][termios.VMIN] != attrs[6][termios.VMIN] or (now[0] ^ attrs[0]) & termios.IXANY:
                lost.append(k)
            k += 1
            now[6][termios.VMIN] = 1 + k % 2
            now[0] = now[0] | termios.IXANY if k % 2 else now[0] & ~termios.IXANY
            attrs = now
            termios.tcsetattr(b, termios.TCSANOW, now)
            time.sleep(1 / 1500)

    # Without waiting in a read, which VMIN 2 would hold up behind a last byte.
    def drain():
        os.set_blocking(b, False)
        while not done.is_set():
            select.select([b], [], [], 0.1)
            try:
                os.read(b, 65536)
            except BlockingIOError:
                pass

    threads = [threading.Thread(target=change, daemon=True), threading.Thread(target=drain, daemon=True)]
    for t in threads:
        t.start()
    for _ in range(breaks):
        os.write(a, content(rng, "random", rng.randrange(1, 300)))
        ask("TIOCSBRK-TIOCCBRK", a)
    done.set()
    for t in threads:
        t.join(PATIENCE)
    print("ok" if not lost else f"seed {seed}: {len(lost)} changes lost, the first at {lost[0]}", flush=True)
    return 0 if not lost else 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("rounds", type=int)
    p.add_argument("seed", type=int)
    p.add_argument("--speed", type=int, default=9600)
    p.add_argument("--requests", default=",".join(REQUESTS))
    p.add_argument("--modes", default=",".join(MODES))
    p.add_argument("--sizes", default=",".join(map(str, SIZES)))
    p.add_argument("--readers", default="eager,late")
    p.add_argument("--changing", type=int, default=0)
    args = p.parse_args()
    if args.changing:
        return changing(args.seed, args.changing)
    return table(args.rounds, args.seed, args.speed, args.requests.split(","), args.modes.split(","),
                 [int(n) for n in args.sizes.split(",")], args.readers.split(","))


if __name__ == "__main__":
    sys.exit(main())
