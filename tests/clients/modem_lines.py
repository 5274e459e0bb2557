# SPDX-License-Identifier: ISC
"""Run by wirepair as its command: pyserial on both ends, asking for the modem
lines and BREAK. Prints "ok" or what differed; the first word says what to do:
  wiring DTR RTS   the first end sets its lines, the second reads them back
  wait             a wait for CTS to change returns once the other end toggles RTS
  break MODE       a break reaches the second end under IGNBRK, PARMRK or neither
  open-only        a port opened as Mono does, through TIOCMGET alone
  unrelated        line requests on a pipe, /dev/null and another pty (run this one
                   without wirepair too: the answers must be the same)
  hand             the second end's DSR and CD follow a client started by hand
  heard            one started by hand that writes "hello" at once shows as DSR and CD
                   by the time its bytes are read, though its open went untold
  b0               the first end at B0 drops its lines, and raises them again after
  counts           TIOCGICOUNT's rx and tx count the bytes each way, as a UART's do
  flushed N        the first end writes, drains and flushes both ways N times, as sz
                   ends: nothing it wrote before a drain is lost
  zmodem N         sz on the first end sends a file to rz on the second, N times:
                   each transfer whole, none stalled
  many N           N threads wait on CTS while the first end breaks, drains and sets a
                   speed after a drain; then all are woken (run it with --pace)
  busy             bytes cross both ways while a client waits on a line and another
                   floods the relay with line requests
  exit N           ends with status N; sleep: waits to be signalled"""
import fcntl
import os
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

import serial
from patience import PATIENCE, until



def ports():
    return (serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE),
            serial.Serial(os.environ["WIREPAIR_SECOND"], timeout=PATIENCE))


def seen(port):
    return {"cts": port.cts, "dsr": port.dsr, "cd": port.cd, "ri": port.ri}


def wiring(dtr, rts):
    a, b = ports()
    a.dtr, a.rts = dtr == "1", rts == "1"
    want = {"cts": rts == "1", "dsr": dtr == "1", "cd": dtr == "1", "ri": False}
    back = {"cts": True, "dsr": True, "cd": True, "ri": False}  # the second end's own
    return [f"{name} sees {seen(p)}, not {w}" for name, p, w in (("second", b, want), ("first", a, back))
            if seen(p) != w]


def icount(port):
    return struct.unpack("20i", fcntl.ioctl(port.fd, termios.TIOCGICOUNT, bytes(80)))


def counts():
    a, b = ports()
    rx, tx = 4, 5  # serial_icounter_struct's fields
    a.write(bytes(range(256)) * 4)
    b.read(1024)
    b.write(b"x" * 700)
    a.read(700)
    want = {"first": (700, 1024), "second": (1024, 700)}
    got = {name: (icount(p)[rx], icount(p)[tx]) for name, p in (("first", a), ("second", b))}
    return [f"{name} counts rx, tx {got[name]}, not {want[name]}" for name in want if got[name] != want[name]]


def flushed(n):
    a, b = ports()
    sent = b"".join(b"%04d" % k for k in range(int(n)))
    for k in range(0, len(sent), 4):
        os.write(a.fd, sent[k:k + 4])
        termios.tcdrain(a.fd)
        termios.tcflush(a.fd, termios.TCIOFLUSH)
    got = b.read(len(sent))
    return [] if got == sent else [f"{len(got)} of {len(sent)} bytes came, the first wrong at {next((k for k in range(min(len(got), len(sent))) if got[k] != sent[k]), len(got))}"]


def zmodem(n):
    first, second = (os.open(os.environ[name], os.O_RDWR | os.O_NOCTTY) for name in ("WIREPAIR_FIRST", "WIREPAIR_SECOND"))
    problems = []
    for run in range(int(n)):
        with tempfile.TemporaryDirectory() as here:
            sent = os.urandom(32768)
            with open(os.path.join(here, "file"), "wb") as f:
                f.write(sent)
            os.mkdir(os.path.join(here, "in"))
            quiet = subprocess.DEVNULL
            rz = subprocess.Popen(["rz", "-q", "-y"], cwd=os.path.join(here, "in"), stdin=second, stdout=second, stderr=quiet)
            sz = subprocess.Popen(["sz", "-q", "file"], cwd=here, stdin=first, stdout=first, stderr=quiet)
            try:
                status = (sz.wait(PATIENCE), rz.wait(PATIENCE))
            except subprocess.TimeoutExpired:
                status = "stalled"
            for p in (sz, rz):
                if p.poll() is None:
                    p.kill()
                    p.wait()
            got = open(os.path.join(here, "in", "file"), "rb").read() if os.path.exists(os.path.join(here, "in", "file")) else b""
            if status != (0, 0) or got != sent:
                problems.append(f"run {run}: {status}, {len(got)} of {len(sent)} bytes")
    return problems


def waiting_threads():
    """Threads of this process in the midst of an ioctl, as the relay holds them."""
    inside = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/syscall") as f:
                inside += f.read().split()[0] == "16"
        except OSError:
            pass
    return inside


def many(n):
    a, b = ports()
    n = int(n)
    woken = []
    waiters = [threading.Thread(target=lambda: woken.append(fcntl.ioctl(b.fd, termios.TIOCMIWAIT, termios.TIOCM_CTS)),
                                daemon=True) for _ in range(n)]
    for w in waiters:
        w.start()
    if not until(lambda: waiting_threads() >= n):
        return [f"{waiting_threads()} of {n} waiters wait"]
    problems = []
    termios.tcsendbreak(a.fd, 0)
    a.write(b"x" * 96)
    termios.tcdrain(a.fd)
    attrs = termios.tcgetattr(a.fd)
    attrs[4] = attrs[5] = termios.B19200
    termios.tcsetattr(a.fd, termios.TCSADRAIN, attrs)
    if termios.tcgetattr(a.fd)[5] != termios.B19200:
        problems.append("the speed set after a drain is not there")
    a.rts = False
    if not until(lambda: len(woken) == n):
        problems.append(f"{len(woken)} of {n} waiters woken")
    return problems


def wait():
    a, b = ports()
    before = icount(b)[0]
    threading.Timer(0.2, lambda: setattr(a, "rts", False)).start()
    fcntl.ioctl(b.fd, termios.TIOCMIWAIT, termios.TIOCM_CTS)
    after = icount(b)[0]
    return [] if not b.cts and after == before + 1 else [f"cts {b.cts}, changes {before} then {after}"]


def brk(mode):
    a, b = ports()
    attrs = termios.tcgetattr(b.fd)
    attrs[0] |= {"IGNBRK": termios.IGNBRK, "PARMRK": termios.PARMRK, "neither": 0}[mode]
    termios.tcsetattr(b.fd, termios.TCSANOW, attrs)
    a.write(b"\xff")
    a.flush()
    start = time.monotonic()
    termios.tcsendbreak(a.fd, 0)
    took = time.monotonic() - start
    a.write(b"x")
    want = {"IGNBRK": b"\xffx", "PARMRK": b"\xff\xff\xff\x00\x00x", "neither": b"\xff\x00x"}[mode]
    got = b.read(len(want))
    problems = [] if got == want else [f"received {got!r}, not {want!r}"]
    return problems + ([] if 0.2 <= took < 5 else [f"the break took {took:.3f} s"])


# Under BRKINT the reader's foreground is sent SIGINT (it has none here), and what it
# had not read is gone, unless NOFLSH.
def brkint(mode):
    a, b = ports()
    attrs = termios.tcgetattr(b.fd)
    attrs[0] |= termios.BRKINT
    attrs[3] |= termios.NOFLSH if mode == "NOFLSH" else 0
    termios.tcsetattr(b.fd, termios.TCSANOW, attrs)
    a.write(b"unread")
    a.flush()
    if not until(lambda: b.in_waiting == 6):
        return [f"{b.in_waiting} of 6 bytes arrived before the break"]
    termios.tcsendbreak(a.fd, 0)
    a.write(b"x")
    want = b"unreadx" if mode == "NOFLSH" else b"x"
    got = b.read(len(want))
    return [] if got == want else [f"received {got!r}, not {want!r}"]


def open_only():
    fd = os.open(os.environ["WIREPAIR_FIRST"], os.O_RDWR | os.O_NOCTTY)
    bits = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, bytes(4)))[0]
    return [] if bits & termios.TIOCM_DTR else [f"TIOCMGET: {bits:#x}"]


def answers(fd):
    out = []
    for name, request, arg in (("TIOCMGET", termios.TIOCMGET, bytes(4)), ("TIOCMBIS", termios.TIOCMBIS, bytes(4)),
                               ("TIOCMIWAIT", termios.TIOCMIWAIT, 0), ("TIOCSBRK", 0x5427, 0),
                               ("TIOCCBRK", 0x5428, 0), ("TCSBRK", termios.TCSBRK, 0)):
        try:
            fcntl.ioctl(fd, request, arg)
            out.append(f"{name} ok")
        except OSError as e:
            out.append(f"{name} {e.errno}")
    return out


def unrelated():
    r, _ = os.pipe()
    master, slave = os.openpty()
    null = os.open("/dev/null", os.O_RDWR)
    print(" ".join(answers(r) + answers(null) + answers(slave)))
    return []


def hand():
    a, b = ports()
    b.close()
    print("ready", flush=True)
    problems = []
    for want in (True, False):
        deadline = time.monotonic() + PATIENCE
        while (a.dsr, a.cd) != (want, want) and time.monotonic() < deadline:
            time.sleep(0.01)
        if (a.dsr, a.cd) != (want, want):
            problems.append(f"dsr {a.dsr}, cd {a.cd} after the second end {'came' if want else 'went'}")
        print("came" if want else "went", flush=True)
    return problems


def heard():
    a, b = ports()
    b.close()
    print("ready", flush=True)
    got = a.read(5)
    problems = [] if got == b"hello" else [f"read {got!r}"]
    if (a.dsr, a.cd) != (True, True):
        problems.append(f"dsr {a.dsr}, cd {a.cd} once the second end's bytes came")
    return problems


def b0():
    a, b = ports()
    problems = []
    for speed, want in ((termios.B0, False), (termios.B9600, True)):
        attrs = termios.tcgetattr(a.fd)
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(a.fd, termios.TCSANOW, attrs)
        if (b.dsr, b.cd, b.cts) != (want, want, want):
            problems.append(f"at speed {speed}: dsr {b.dsr}, cd {b.cd}, cts {b.cts}")
    return problems


def busy():
    a, b = ports()
    threading.Thread(target=fcntl.ioctl, args=(b.fd, termios.TIOCMIWAIT, termios.TIOCM_RNG), daemon=True).start()
    flooding = True

    def flood():
        while flooding:
            fcntl.ioctl(a.fd, termios.TIOCMGET, bytes(4))
    threading.Thread(target=flood, daemon=True).start()
    block = os.urandom(100000)
    problems = []
    for src, dst in ((a, b), (b, a)):
        threading.Thread(target=src.write, args=(block,)).start()
        got = dst.read(len(block))
        if got != block:
            problems.append(f"{len(got)} of {len(block)} bytes came through, or altered")
    flooding = False
    return problems


def main(word, *args):
    if word == "exit":
        return int(args[0])
    if word == "sleep":
        print("sleeping", flush=True)
        time.sleep(3 * PATIENCE)
        return 0
    act = {"wiring": wiring, "wait": wait, "break": brk, "brkint": brkint, "open-only": open_only, "unrelated": unrelated,
           "hand": hand, "heard": heard, "busy": busy, "b0": b0, "counts": counts, "many": many, "flushed": flushed,
           "zmodem": zmodem}[word]
    problems = act(*args)
    print("\n".join(problems) if problems else "ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
