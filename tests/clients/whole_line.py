# SPDX-License-Identifier: ISC
"""Run by wirepair as its command: pyserial on both ends, relying on the whole line.
Prints "ok" or what differed; the first word says what to do:
  trace MODE FILE  the first end toggles DTR and RTS and sends a break, the second
                   reads under MODE (PARMRK or none); the trace in FILE, parsed,
                   must give each reader's bytes and the line changes in order
  settings FILE    a settings change and a lock, no byte sent, are traced at once
  speeds           the first end stays at 9600, the second goes to 19200 then B0,
                   and bytes cross (the relay's warnings are the caller's to count)
  alternating      the second end goes between 19200 and 38400 ten times while the
                   first stays at 9600, bytes crossing each time (the relay's
                   warnings are the caller's to count)
  rtscts           a sender with CRTSCTS is held while its CTS is off, and only it
  throttle [BAUD]  a receiver with CRTSCTS that stops reading drops the sender's CTS,
                   and loses nothing
  xonxoff          a sender with IXON stops at XOFF and goes on at XON
  xoff BAUD        with --pace, a sender with IXON sending all along stops within a
                   FIFO's worth of XOFF, and loses nothing
  ixoff FILE       a receiver with IXOFF that reads nothing for 3 s sends its IXON
                   sender XOFF, then XON as it reads, and loses nothing; FILE is the
                   trace, where both must be
  tcsanow          with --pace, a sender at 9600 that goes to 115200 with TCSANOW
                   while 2000 bytes cross sends the rest at the new speed
  drain            with --pace, tcdrain after 2000 bytes at 9600 waits for the wire"""
import fcntl
import os
import re
import sys
import termios
import threading
import time

import serial
from patience import PATIENCE, until



def port(name, **kw):
    return serial.Serial(os.environ[name], timeout=PATIENCE, **kw)


def read_exactly(p, n):
    got = bytearray()
    deadline = time.monotonic() + PATIENCE
    while len(got) < n and time.monotonic() < deadline:
        got += p.read(n - len(got))
    return bytes(got)



def set_iflag(p, flags):
    attrs = termios.tcgetattr(p.fd)
    attrs[0] |= flags
    termios.tcsetattr(p.fd, termios.TCSANOW, attrs)


HEADER = re.compile(r"^(\d+\.\d+) ([<>]) (\d+)( break)?$")
EVENT = re.compile(r"^(\d+\.\d+) \* (.*)$")


def parse(path):
    """Each direction's bytes, break bytes among them, and the events in order."""
    data = {">": bytearray(), "<": bytearray()}
    events = []
    with open(path, encoding="latin-1") as f:
        lines = f.read().split("\n")
    k = 0
    while k < len(lines):
        head, event = HEADER.match(lines[k]), EVENT.match(lines[k])
        k += 1
        if event:
            events.append((float(event.group(1)), event.group(2)))
        if not head:
            continue
        for _ in range((int(head.group(3)) + 15) // 16):
            data[head.group(2)] += bytes.fromhex(lines[k][4:52])
            k += 1
    return data, events


def trace(mode, path):
    a, b = port("WIREPAIR_FIRST"), port("WIREPAIR_SECOND")
    if mode == "PARMRK":
        set_iflag(b, termios.PARMRK)
    marker = b"\xff\0\0" if mode == "PARMRK" else b"\0"
    states = [(False, True), (False, False), (True, False), (True, True)]
    for dtr, rts in states:
        a.dtr, a.rts = dtr, rts
        if not until(lambda: (b.dsr, b.cts) == (dtr, rts)):
            return f"second end sees dsr {b.dsr} cts {b.cts}, not {dtr} {rts}"
    a.write(b"hello")
    a.send_break(0.25)
    a.write(b"world")
    b.write(b"back")
    got = {">": read_exactly(b, 10 + len(marker)), "<": read_exactly(a, 4)}
    if got[">"] != b"hello" + marker + b"world":
        return f"second end read {got['>']!r}"
    want = [f"first end lines dtr {'on' if d else 'off'} rts {'on' if r else 'off'}" for d, r in states]
    data, events = {}, []

    def traced():
        nonlocal data, events
        data, events = parse(path)
        return all(bytes(data[d]) == got[d] for d in got) and \
            any(e.startswith("first end sends a break of") for _, e in events)
    if not until(traced):
        return f"trace has {dict((d, bytes(v)) for d, v in data.items())}, events {events}"
    lines = [e for _, e in events if e.startswith("first end lines")]
    at = next((k for k in range(len(lines)) if lines[k:k + len(want)] == want), None)
    return None if at is not None else f"first end's lines traced as {lines}, not {want}"


def settings(path):
    a = port("WIREPAIR_FIRST")
    a.dtr = False  # a line change stamps the moment just before
    a.baudrate = 19200

    def stamps():
        _, events = parse(path)
        mark = [t for t, e in events if e == "first end lines dtr off rts on"]
        change = [t for t, e in events if e.startswith("first end set 19200 baud")]
        return (mark[-1], change[0]) if mark and change else None
    if not until(stamps):
        return f"no settings event in {parse(path)[1]}"
    mark, change = stamps()
    if change - mark > 0.05:
        return f"traced {change - mark:.3f} s after the call"
    for request, said in ((termios.TIOCEXCL, "first end locked"), (termios.TIOCNXCL, "first end unlocked")):
        fcntl.ioctl(a.fd, request)
        if not until(lambda: any(e == said for _, e in parse(path)[1])):
            return f"no \"{said}\" in {parse(path)[1]}"
    return None


def speeds():
    a, b = port("WIREPAIR_FIRST", baudrate=9600), port("WIREPAIR_SECOND", baudrate=19200)
    for _ in range(3):
        a.write(b"x" * 100)
        if read_exactly(b, 100) != b"x" * 100:
            return "bytes lost at differing speeds"
    attrs = termios.tcgetattr(b.fd)
    attrs[4] = attrs[5] = termios.B0
    termios.tcsetattr(b.fd, termios.TCSANOW, attrs)
    a.write(b"y" * 100)
    return None if read_exactly(b, 100) == b"y" * 100 else "bytes lost at B0"


def alternating():
    a, b = port("WIREPAIR_FIRST", baudrate=9600), port("WIREPAIR_SECOND")
    for k in range(10):
        b.baudrate = 19200 if k % 2 == 0 else 38400
        a.write(b"x" * 10)
        if read_exactly(b, 10) != b"x" * 10:
            return "bytes lost at differing speeds"
    return None


def rtscts():
    a, b = port("WIREPAIR_FIRST", rtscts=True), port("WIREPAIR_SECOND")
    b.rts = False
    if not until(lambda: not a.cts):
        return "the first end's CTS stays on"
    sent = os.urandom(3000)
    a.write(sent)
    b.write(b"other way")
    if read_exactly(a, 9) != b"other way":
        return "the other way was held too"
    time.sleep(0.5)  # what must not happen meanwhile
    if b.in_waiting:
        return f"{b.in_waiting} bytes arrived while CTS was off"
    b.rts = True
    got = read_exactly(b, len(sent))
    return None if got == sent else f"{len(got)} of {len(sent)} bytes came in their order"


def throttle(baud="9600"):
    a = port("WIREPAIR_FIRST", rtscts=True, baudrate=int(baud))
    b = port("WIREPAIR_SECOND", rtscts=True, baudrate=int(baud))
    sent = os.urandom(200000)
    writer = threading.Thread(target=a.write, args=(sent,))
    writer.start()
    if not until(lambda: not a.cts):
        return "the sender's CTS never dropped"
    got = read_exactly(b, len(sent))
    writer.join(PATIENCE)
    if got != sent:
        return f"{len(got)} of {len(sent)} bytes came in their order"
    return None if until(lambda: a.cts) else "the sender's CTS stays off"


def xonxoff():
    a, b = port("WIREPAIR_FIRST", xonxoff=True), port("WIREPAIR_SECOND")
    b.write(b"\x13")
    b.flush()
    time.sleep(0.2)  # the XOFF is on its way to the first end's line discipline
    writer = threading.Thread(target=a.write, args=(b"held back",))
    writer.start()
    time.sleep(0.5)  # what must not happen meanwhile
    if b.in_waiting:
        return f"{b.in_waiting} bytes came after XOFF"
    b.write(b"\x11")
    got = read_exactly(b, 9)
    writer.join(PATIENCE)
    return None if got == b"held back" else f"after XON: {got!r}"


def xoff(baud):
    a = port("WIREPAIR_FIRST", xonxoff=True, baudrate=int(baud))
    b = port("WIREPAIR_SECOND", baudrate=int(baud))
    sent = os.urandom(int(baud) // 10 * 3)  # 3 s of the line
    writer = threading.Thread(target=a.write, args=(sent,))
    writer.start()
    got = bytearray(b.read(64))
    b.write(b"\x13")
    b.flush()
    time.sleep(0.1)  # the XOFF's own way to the sender, and the bytes then on the wire
    got += b.read(b.in_waiting)
    stopped_at = len(got)
    time.sleep(1)  # what must not come meanwhile
    after = b.in_waiting
    b.write(b"\x11")
    got += read_exactly(b, len(sent) - len(got))
    writer.join(PATIENCE)
    if after > 16:
        return f"{after} bytes came in the second after XOFF"
    return None if bytes(got) == sent else f"{len(got)} of {len(sent)} bytes came in their order (XOFF at {stopped_at})"


def ixoff(path):
    a = port("WIREPAIR_FIRST", xonxoff=True, baudrate=921600)
    b = port("WIREPAIR_SECOND", baudrate=921600)
    set_iflag(b, termios.IXOFF)  # not IXON, which would take the XONs and XOFFs among the bytes
    sent = os.urandom(300000)  # more than 3 s of the line
    writer = threading.Thread(target=a.write, args=(sent,))
    writer.start()
    time.sleep(3)  # the receiver reading nothing is the case
    got = read_exactly(b, len(sent))
    writer.join(PATIENCE)
    if got != sent:
        return f"{len(got)} of {len(sent)} bytes came in their order"
    data = {}

    def traced():
        nonlocal data
        data, _ = parse(path)
        return len(data[">"]) == len(sent) and b"\x11" in data["<"]
    if not until(traced):
        return f"the trace has {len(data.get('>', b''))} bytes sent and {bytes(data.get('<', b''))!r} back"
    return None if data["<"].startswith(b"\x13\x11") else f"the receiver sent {bytes(data['<'][:8])!r}"


def tcsanow():
    a, b = port("WIREPAIR_FIRST", baudrate=9600), port("WIREPAIR_SECOND", baudrate=115200)
    sent = os.urandom(2000)
    start = time.monotonic()
    a.write(sent)
    got = read_exactly(b, 200)
    a.baudrate = 115200  # TCSANOW
    got += read_exactly(b, len(sent) - len(got))
    took = time.monotonic() - start
    if got != sent:
        return f"{len(got)} of {len(sent)} bytes came in their order"
    chunk = 1024 * 10 / 9600  # the relay's first chunk, had it all gone at 9600
    return None if took < chunk * 0.8 else f"2000 bytes took {took:.2f} s, where 1024 at 9600 take {chunk:.2f} s"


def drain():
    a, b = port("WIREPAIR_FIRST", baudrate=9600), port("WIREPAIR_SECOND", baudrate=9600)
    sent = os.urandom(2000)
    arrived = []
    reader = threading.Thread(target=lambda: arrived.append((read_exactly(b, 2000), time.monotonic())))
    reader.start()
    start = time.monotonic()
    a.write(sent)
    a.flush()  # tcdrain
    drained = time.monotonic() - start
    a.baudrate = 115200
    a.write(b"after")
    reader.join(PATIENCE)
    wire = 2000 * 10 / 9600
    if drained < wire * 0.95:
        return f"tcdrain returned after {drained:.2f} s, before the {wire:.2f} s of wire time"
    if not arrived or arrived[0][0] != sent or arrived[0][1] - start < wire * 0.95:
        return "the 2000 bytes did not come at 9600"
    return None if read_exactly(b, 5) == b"after" else "the bytes after the change were lost"


CASES = {"trace": trace, "settings": settings, "speeds": speeds, "alternating": alternating, "rtscts": rtscts, "throttle": throttle,
         "xonxoff": xonxoff, "xoff": xoff, "ixoff": ixoff, "tcsanow": tcsanow, "drain": drain}

if __name__ == "__main__":
    problem = CASES[sys.argv[1]](*sys.argv[2:])
    print(problem or "ok", flush=True)
    sys.exit(1 if problem else 0)
