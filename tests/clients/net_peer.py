# SPDX-License-Identifier: ISC
"""Clients of a network end, as pyserial's socket:// URLs reach one. Prints "ok" or
what differed; the first word says what to do:
  serve URL END    a client of the served end at URL and one of the pseudo-terminal
                   END: every byte value both ways; a second client turned away
                   while the first flows; bytes sent while no client is connected
                   reach the next one
  joined A B       1 MB each way at once between the pseudo-terminals A and B of
                   two relays joined over TCP, whole and in order
  take URL END     with --clients=take: a second client takes the port from the
                   first, which is closed, and is given bytes and heard
  hold-lines-off   as a server relay's command: its client drops DTR and RTS
  no-pulse         as a caller's command, its server's lines off: no change of
                   CD, DSR or CTS is counted at connect
  share URL END    with --clients=share: three clients at once, each heard, each
                   given every byte END's client sends, also once one has left
  half-closes N    likewise: N clients one after another, each sending a question
                   and shutting its side down as nc -N does, each get their own
                   answer from the first end's client
  leaving URL END  a client that reads nothing leaves after END's client filled
                   the line: what it takes with it is within the relay's 64 kB
                   and its own window; the rest reaches the next client
  rfc2217          run as the relay's command, with the served end's URL in
                   WIREPAIR_SECOND: a strict pyserial RFC 2217 client sets and
                   reads back 115200 8E2, its lines and the first end's cross
                   both ways, every byte value and split 0xff runs cross, a
                   break arrives as one, a purge drops what waits for the
                   client and keeps what comes after
  gone             run as the relay's command, WIREPAIR_SECOND the served end's
                   URL: the first end's DSR, CD and CTS come on as a client connects
                   and go off as it closes or resets, with a byte between
  errors URL END CONTROL   a raw RFC 2217 client of the served end at URL that
                   asks for parity and framing errors in its line state: the
                   control socket CONTROL hits the next byte END sends with
                   noise, and the one after with a framing error; each comes
                   told by NOTIFY-LINESTATE first, then as data
  answers URL END  a raw RFC 2217 client of the served end at URL reads nothing
                   while END's client fills the line, asks for 600 speeds, then
                   reads all: an answer for each, with its value, and the data
                   byte for byte, with nothing in it that END's client did not send
  quiet URL END PID   a raw RFC 2217 client suspends its output while END's client
                   sends for 10 s, then resumes: the relay (PID) spends no CPU
                   meanwhile and
                   every byte comes after; then another resets the connection with
                   bytes queued for it, END's client sends on, the relay spends none,
                   and the next client is served
  impossible URL   a raw client asks for data size 9 and 255, parity 9 and stop size
                   7: each is answered with what is in effect, never echoed
  first-state URL  a raw client of a served end whose first end has no client:
                   the first NOTIFY-MODEMSTATE it gets says the lines are off
  brk URL END      a raw client's telnet BRK (IAC 243), and its BREAK on and off,
                   are a break for END: a NUL, in its place among the bytes of the
                   segment it came in
  gensiot URL END  gensio's gensiot as the client: five breaks it sends reach END
                   as NULs, each between the bytes around it
  far-break        a bare RFC 2217 server (its port printed as "port P") that says
                   how long a caller's break lasted, as "break MS bytes N"
  garbage URL END PID   10 MB of random bytes and broken telnet at the RFC 2217
                   server at URL: the relay (PID) keeps its size, and a good
                   client that comes after gets a clean connection"""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import tty

import serial
import serial.rfc2217
import vanish
from patience import PATIENCE, until



def pty_end(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def read_exactly(read, n):
    got = bytearray()
    deadline = time.monotonic() + PATIENCE
    while len(got) < n and time.monotonic() < deadline:
        got += read(n - len(got))
    return bytes(got)


def client(url):
    return serial.serial_for_url("socket://" + url[len("tcp://"):], timeout=PATIENCE)


def serve(url, end):
    fd = pty_end(end)
    first = client(url)
    every = bytes(range(256)) * 4
    first.write(every)
    if read_exactly(lambda n: os.read(fd, n), len(every)) != every:
        return "bytes from the network client came wrong"
    os.write(fd, every)
    if read_exactly(first.read, len(every)) != every:
        return "bytes to the network client came wrong"
    second = client(url)
    try:
        second.read(1)
        return "a second client was served"
    except serial.SerialException:
        pass  # closed at once
    first.write(b"still")
    if read_exactly(lambda n: os.read(fd, n), 5) != b"still":
        return "the first client stopped with the second"
    first.close()
    os.write(fd, b"kept for the next")
    got = next_client_reads(url, 17)
    return None if got == b"kept for the next" else f"the next client got {got!r}"


def next_client_reads(url, n):
    """What a bare socket reads (pyserial's open discards what is already there),
    calling again while the relay, not yet aware that the last client went, turns
    it away."""
    host, port = url[len("tcp://"):].rsplit(":", 1)
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        with socket.create_connection((host, int(port)), timeout=PATIENCE) as later:
            got = later.recv(n)
            while got and len(got) < n:
                got += later.recv(n - len(got))
        if got:
            return got
    return b""


def joined(a_path, b_path):
    a, b = pty_end(a_path), pty_end(b_path)
    sent = {a: os.urandom(1 << 20), b: os.urandom(1 << 20)}
    got = {}
    readers = [threading.Thread(target=lambda fd=fd, n=len(sent[other]): got.__setitem__(
        fd, read_exactly(lambda k: os.read(fd, k), n))) for fd, other in ((a, b), (b, a))]
    for r in readers:
        r.start()
    writers = [threading.Thread(target=os.write, args=(fd, sent[fd])) for fd in (a, b)]
    for w in writers:
        w.start()
    for t in writers + readers:
        t.join(PATIENCE * 2)
    if got.get(b) != sent[a]:
        return f"{len(got.get(b, b''))} of {len(sent[a])} bytes from the first relay's end came whole"
    return None if got.get(a) == sent[b] else "the bytes back came wrong"



def gone():
    host, port = os.environ["WIREPAIR_SECOND"].split("://")[1].rsplit(":", 1)
    local = serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE)
    for reset in (False, True, False):
        net = socket.create_connection((host, int(port)), timeout=PATIENCE)
        if not until(lambda: (local.dsr, local.cd, local.cts) == (True, True, True)):
            return f"the first end sees dsr {local.dsr} cd {local.cd} cts {local.cts} with a client"
        net.sendall(b"x")
        if local.read(1) != b"x":
            return "the client's byte did not come"
        if reset:
            net.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        net.close()
        if not until(lambda: (local.dsr, local.cd, local.cts) == (False, False, False)):
            return f"the first end sees dsr {local.dsr} cd {local.cd} cts {local.cts} after a {'reset' if reset else 'close'}"
    return None


def reconnects(n):
    """Clients one after another, each closing as soon as it sent its byte: every byte
    comes, as none is refused for the one before."""
    host, port = os.environ["WIREPAIR_SECOND"].split("://")[1].rsplit(":", 1)
    local = serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE)
    sent = bytes(k % 251 for k in range(int(n)))
    for k in range(int(n)):
        net = socket.create_connection((host, int(port)), timeout=PATIENCE)
        net.sendall(sent[k:k + 1])
        net.close()
    got = local.read(len(sent))
    return None if got == sent else f"{len(got)} of {len(sent)} bytes came, {sum(a != b for a, b in zip(got, sent))} changed"


def take(url, end):
    """With --clients=take, a second client takes the port: the first is closed, and
    the second gets what the first end's client sends, and is heard."""
    host, port = url[len("tcp://"):].rsplit(":", 1)
    local = pty_end(end)
    first = socket.create_connection((host, int(port)), timeout=PATIENCE)
    first.sendall(b"1")
    if read_exactly(lambda n: os.read(local, n), 1) != b"1":
        return "the first client was not heard"
    second = socket.create_connection((host, int(port)), timeout=PATIENCE)
    if first.recv(16) != b"":
        return "the first client was not closed"
    os.write(local, b"to second")
    if read_exactly(second.recv, 9) != b"to second":
        return "the second client was not given the bytes"
    second.sendall(b"2")
    return None if read_exactly(lambda n: os.read(local, n), 1) == b"2" else "the second client was not heard"


def share(url, end):
    """With --clients=share, three clients at once, raw or over RFC 2217: each gets
    every byte END's client sends, whole and in order, and each is heard; one
    leaves and the others go on."""
    local = pty_end(end)
    scheme, address = url.split("://")
    opened = [serial.serial_for_url(("socket://" if scheme == "tcp" else "rfc2217://") + address, baudrate=57600,
                                    timeout=PATIENCE) for _ in range(3)]
    heard = bytearray()
    for k, client in enumerate(opened):
        client.write(b"<%d>" % k)
        heard += read_exactly(lambda n: os.read(local, n), 3)
    if sorted(heard[i:i + 3] for i in range(0, 9, 3)) != [b"<0>", b"<1>", b"<2>"]:
        return f"the first end heard {bytes(heard)!r}"
    for leaving in (False, True):
        sent = os.urandom(100000)
        writer = threading.Thread(target=os.write, args=(local, sent))
        writer.start()
        got = [None] * len(opened)
        readers = [threading.Thread(target=lambda k=k: got.__setitem__(k, read_exactly(opened[k].read, len(sent))))
                   for k in range(len(opened))]
        for r in readers:
            r.start()
        for t in [writer] + readers:
            t.join(PATIENCE * 2)
        wrong = [k for k in range(len(opened)) if got[k] != sent]
        if wrong:
            return f"clients {wrong} did not get every byte{' after one left' if leaving else ''}"
        opened.pop().close()
    return None


def hold_lines_off():
    """Run as a server relay's command: its first end's client drops DTR and RTS,
    says "off", and stays."""
    local = serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE)
    local.dtr = local.rts = False
    print("off", flush=True)
    time.sleep(PATIENCE * 3)


def no_pulse():
    """Run as a caller's command, its server's lines off: the first end sees them
    off, and counts no change of CD, DSR or CTS, as none happened."""
    local = serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE)
    if not until(lambda: (local.cd, local.dsr, local.cts) == (False, False, False)):
        return f"the first end sees cd {local.cd} dsr {local.dsr} cts {local.cts}"
    counts = struct.unpack("20i", fcntl.ioctl(local.fd, termios.TIOCGICOUNT, bytes(80)))
    cts, dsr, rng, dcd = counts[:4]
    return None if (cts, dsr, dcd) == (0, 0, 0) else f"changes counted: cts {cts} dsr {dsr} dcd {dcd}"


def half_closes(n):
    """Clients one after another, as nc -N is one: each sends a question, shuts its
    side down and reads until its answer comes; the first end's client answers
    each. Every client gets its own answer, none its predecessor's."""
    host, port = os.environ["WIREPAIR_SECOND"].split("://")[1].rsplit(":", 1)
    threading.Thread(target=vanish.answer, args=(os.environ["WIREPAIR_FIRST"], n), daemon=True).start()
    wrong = vanish.wrong_answers(host, port, n)
    return f"{len(wrong)} of {n} clients got the wrong answer: {', '.join(wrong[:5])}" if wrong else None


def leaving(url, end):
    """A client with a small window reads nothing while END's client writes until
    the line stops it, then leaves: what the next client gets falls short of what
    was written by no more than the relay's 64 kB bound and the window."""
    host, port = url[len("tcp://"):].rsplit(":", 1)
    fd = pty_end(end)
    os.set_blocking(fd, False)
    idle = socket.socket()
    idle.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    idle.connect((host, int(port)))
    window = idle.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    written, quiet_since = 0, time.monotonic()
    while time.monotonic() - quiet_since < 1.0:
        try:
            written += os.write(fd, b"x" * 4096)
            quiet_since = time.monotonic()
        except BlockingIOError:
            time.sleep(0.01)
    idle.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    idle.close()
    got = 0
    with socket.create_connection((host, int(port)), timeout=PATIENCE) as later:
        later.settimeout(1.0)
        try:
            while True:
                more = later.recv(65536)
                if not more:
                    break
                got += len(more)
        except socket.timeout:
            pass
    lost = written - got
    bound = 65536 + window
    return None if lost <= bound else f"{lost} of {written} bytes lost with the client that left, over {bound}"


def rfc2217():
    url = os.environ["WIREPAIR_SECOND"]
    local = serial.Serial(os.environ["WIREPAIR_FIRST"], timeout=PATIENCE)
    net = serial.serial_for_url(url, baudrate=115200, bytesize=8, parity="E", stopbits=2, timeout=PATIENCE)
    net.baudrate = 115200  # read back through the server's answers
    if (net.baudrate, net.bytesize, net.parity, net.stopbits) != (115200, 8, "E", 2):
        return f"settings read back as {net.baudrate} {net.bytesize}{net.parity}{net.stopbits}"
    for dtr, rts in ((False, True), (False, False), (True, True)):
        net.dtr, net.rts = dtr, rts
        if not until(lambda: (local.dsr, local.cd, local.cts) == (dtr, dtr, rts)):
            return f"the first end sees dsr {local.dsr} cd {local.cd} cts {local.cts} for dtr {dtr} rts {rts}"
        local.dtr, local.rts = dtr, rts
        if not until(lambda: (net.dsr, net.cd, net.cts) == (dtr, dtr, rts)):
            return f"the network client sees dsr {net.dsr} cd {net.cd} cts {net.cts} for dtr {dtr} rts {rts}"
    every = bytes(range(256)) * 4
    for chunk in (every, b"\xff" * 7, b"\xff" * 300, b"a\xff"):
        net.write(chunk)
    want = every + b"\xff" * 307 + b"a\xff"
    if read_exactly(local.read, len(want)) != want:
        return "bytes from the network client came wrong"
    local.write(want)
    if read_exactly(net.read, len(want)) != want:
        return "bytes to the network client came wrong"
    net.send_break(0.25)
    if read_exactly(local.read, 1) != b"\0":
        return "the break did not arrive as a NUL"
    return purge(net, local)


def purge(net, local):
    """Held back by FLOWCONTROL-SUSPEND, bytes for the client are purged; the
    client's own purge keeps what it sends after."""
    net.rfc2217_send_subnegotiation(serial.rfc2217.FLOWCONTROL_SUSPEND)
    net.baudrate = 115200  # its answer comes once the suspend is taken
    local.write(b"dropped")  # read by the relay or still in the first end: purged alike
    net.reset_input_buffer()
    net.rfc2217_send_subnegotiation(serial.rfc2217.FLOWCONTROL_RESUME)
    local.write(b"kept")
    got = read_exactly(net.read, 4)
    if got != b"kept":
        return f"after a purge the client got {got!r}"
    net.reset_output_buffer()
    net.write(b"after")
    return None if read_exactly(local.read, 5) == b"after" else "bytes after the purge were lost"


IAC, SB, SE = 255, 250, 240
COM_PORT = 44


def telnet_events(stream):
    """Data bytes and subnegotiations, in order: ("data", b) or ("sb", bytes), up to
    a command the stream cuts short."""
    events, k = [], 0
    while k < len(stream):
        if stream[k] != IAC:
            events.append(("data", stream[k]))
            k += 1
        elif k + 1 >= len(stream):
            break
        elif stream[k + 1] == SB:
            end = stream.find(bytes([IAC, SE]), k)
            if end < 0:
                break
            events.append(("sb", stream[k + 2:end]))
            k = end + 2
        elif stream[k + 1] == IAC:
            events.append(("data", IAC))
            k += 2
        else:
            k += 3  # WILL, WONT, DO or DONT and its option
    return events


def errors(url, end, control_path):
    host, port = url[len("rfc2217://"):].rsplit(":", 1)
    net = socket.create_connection((host, int(port)), timeout=PATIENCE)
    net.sendall(bytes([IAC, 251, COM_PORT, IAC, SB, COM_PORT, 10, 0x0c, IAC, SE]))
    control = socket.socket(socket.AF_UNIX)
    control.connect(control_path)
    for command in (b"flip first 1\n", b"frame first 1\n"):
        control.sendall(command)
        if control.recv(100) != b"ok\n":
            return f"the control socket refused {command!r}"
    local = pty_end(end)
    os.write(local, b"ABC")
    stream = b""
    framing = bytes([IAC, SB, COM_PORT, 106, 0x08, IAC, SE])  # the flipped byte may be a "C" too
    while framing not in stream or not stream.endswith(b"C"):
        more = net.recv(4096)
        if not more:
            return f"the connection ended after {stream.hex()}"
        stream += more
    events = [e for e in telnet_events(stream) if e[0] == "data" or e[1][1:2] == bytes([106])]
    flipped = events[1][1] if len(events) == 5 else 0
    want = [("sb", bytes([COM_PORT, 106, 0x04])), ("data", flipped), ("sb", bytes([COM_PORT, 106, 0x08])),
            ("data", 0), ("data", ord("C"))]
    if events != want or bin(flipped ^ ord("A")).count("1") != 1:
        return f"came {events}"
    return None


def answers(url, end):
    host, port = url[len("rfc2217://"):].rsplit(":", 1)
    net = socket.create_connection((host, int(port)), timeout=PATIENCE)
    net.sendall(bytes([IAC, 251, COM_PORT]))
    local = pty_end(end)
    sent = os.urandom(1 << 20)
    written = [0]

    def fill():
        while written[0] < len(sent):
            written[0] += os.write(local, sent[written[0]:written[0] + 4096])
    writer = threading.Thread(target=fill, daemon=True)
    writer.start()
    last = -1
    while written[0] != last:  # until the line is full: the writer is held
        last = written[0]
        time.sleep(0.5)
    speeds = [9600, 19200, 38400, 57600, 115200] * 120
    for speed in speeds:
        net.sendall(bytes([IAC, SB, COM_PORT, 1]) + speed.to_bytes(4, "big").replace(b"\xff", b"\xff\xff") +
                    bytes([IAC, SE]))
    stream = bytearray()
    told = []
    data = bytearray()
    deadline = time.monotonic() + PATIENCE
    while (len(data) < len(sent) or len(told) < len(speeds)) and time.monotonic() < deadline:
        try:
            stream += net.recv(65536)
        except socket.timeout:
            break
        events = telnet_events(bytes(stream))
        data = bytearray(e[1] for e in events if e[0] == "data")
        told = [int.from_bytes(e[1][2:6], "big") for e in events if e[0] == "sb" and e[1][1] == 101]
    if bytes(data[:len(sent)]) != sent[:len(data)]:
        return f"the data differs from what was sent at {next(k for k in range(len(data)) if data[k] != sent[k])}"
    if told != speeds:
        return f"{len(told)} answers of {len(speeds)}, first wrong at {next((k for k in range(min(len(told), len(speeds))) if told[k] != speeds[k]), len(told))}"
    return None if len(data) == len(sent) else f"{len(data)} of {len(sent)} bytes came"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_while(pid, act, seconds=1):
    """The relay's CPU over the seconds after act(), which must be well under them."""
    before = cpu_seconds(pid)
    act()
    time.sleep(seconds)  # what is measured: no fixed wait for a condition
    return cpu_seconds(pid) - before


def quiet(url, end, pid):
    host, port = url[len("rfc2217://"):].rsplit(":", 1)
    local = pty_end(end)
    net = socket.create_connection((host, int(port)), timeout=PATIENCE)
    # FLOWCONTROL-SUSPEND, then SIGNATURE, whose answer says the suspend was taken
    net.sendall(bytes([IAC, 251, COM_PORT, IAC, SB, COM_PORT, 8, IAC, SE, IAC, SB, COM_PORT, 0, IAC, SE]))
    stream = b""
    while b"wirepair" not in stream:
        more = net.recv(4096)
        if not more:
            return "the connection ended before the signature"
        stream += more
    writer = threading.Thread(target=os.write, args=(local, b"held" * 25000), daemon=True)
    spent = idle_while(pid, writer.start, 10)  # the first end's client writes on, held
    if spent > 0.1:
        return f"the relay spent {spent:.2f} s of CPU in the 10 s a client was suspended"
    net.sendall(bytes([IAC, SB, COM_PORT, 9, IAC, SE]))  # FLOWCONTROL-RESUME
    while stream.count(b"held") < 25000:
        more = net.recv(65536)
        if not more:
            return "the connection ended"
        stream += more
    net.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    os.write(local, b"q" * 65536)  # queued for it, unread
    if not until(lambda: struct.unpack("i", fcntl.ioctl(local, termios.TIOCOUTQ, b"\0" * 4))[0] == 0):
        return "the relay never took the bytes for the client"
    net.close()  # a reset, with bytes on their way to it
    spent = idle_while(pid, lambda: os.write(local, b"more"))
    if spent > 0.1:
        return f"the relay spent {spent:.2f} s of CPU in the second after a client reset"
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            nxt = serial.serial_for_url(url, timeout=PATIENCE)
            break
        except (serial.SerialException, OSError):
            time.sleep(0.1)
    else:
        return "the next client was never served"
    nxt.write(b"next")
    return None if read_exactly(lambda n: os.read(local, n), 4) == b"next" else "the next client's bytes did not come"


def impossible(url):
    host, port = url.split("://")[1].rsplit(":", 1)
    net = socket.create_connection((host, int(port)), timeout=PATIENCE)
    net.sendall(bytes([IAC, 251, COM_PORT]))
    asked = [(2, 9), (2, 255), (3, 9), (4, 7)]
    for command, value in asked:
        net.sendall(bytes([IAC, SB, COM_PORT, command, value]) + (b"\xff" if value == 255 else b"") + bytes([IAC, SE]))
    told = []
    stream = b""
    while len(told) < len(asked):
        more = net.recv(4096)
        if not more:
            return f"the connection ended after {told}"
        stream += more
        cut = stream.rfind(bytes([IAC, SE])) + 2
        events = telnet_events(stream[:cut]) if cut >= 2 else []
        told = [(e[1][1] - 100, e[1][2]) for e in events if e[0] == "sb" and e[1][1] in (102, 103, 104)]
    want = [(2, 8), (2, 8), (3, 1), (4, 1)]
    return None if told == want else f"answered {told}, where {want} is in effect"


def first_state(url):
    host, port = url.split("://")[1].rsplit(":", 1)
    net = socket.create_connection((host, int(port)), timeout=PATIENCE)
    net.sendall(bytes([IAC, 251, COM_PORT]))
    stream = b""
    told = []
    while not told:
        more = net.recv(4096)
        if not more:
            return "the connection ended"
        stream += more
        cut = stream.rfind(bytes([IAC, SE])) + 2
        told = [e[1][2] for e in (telnet_events(stream[:cut]) if cut >= 2 else []) if e[0] == "sb" and e[1][1] == 107]
    return None if told[0] & 0xb0 == 0 else f"the first modem state told was {told[0]:#04x}"


def brk(url, end):
    """Telnet's BRK and SET-CONTROL's BREAK on and off, each in one segment with the
    bytes around it: the first end reads the break as a NUL in its place."""
    host, port = url.split("://")[1].rsplit(":", 1)
    local = pty_end(end)
    net = socket.create_connection((host, int(port)), timeout=PATIENCE)
    set_break = [bytes([IAC, SB, COM_PORT, 5, v, IAC, SE]) for v in (5, 6)]
    after = b"D" * 20
    for brk_bytes in (bytes([IAC, 243]), set_break[0] + set_break[1]):
        net.sendall(b"C" + brk_bytes + after)
        want = b"C\0" + after
        got = read_exactly(lambda n: os.read(local, n), len(want))
        if got != want:
            return f"the first end read {got!r} for {brk_bytes!r}"
    return None


def far_break():
    """A bare RFC 2217 server on 127.0.0.1, its port printed as "port P": it agrees
    to COM-PORT-OPTION, then prints how long the caller's BREAK lasted, from on to
    off, and how many data bytes came meanwhile, as "break MS bytes N"."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        print("port", listener.getsockname()[1], flush=True)
        conn, _ = listener.accept()
    conn.settimeout(PATIENCE)
    set_break = [bytes([IAC, SB, COM_PORT, 5, v, IAC, SE]) for v in (5, 6)]
    stream, on = b"", None
    while True:
        more = conn.recv(4096)
        if not more:
            return "the caller closed before its break ended"
        if bytes([IAC, 251, COM_PORT]) in more:
            conn.sendall(bytes([IAC, 253, COM_PORT]))
        stream += more
        if on is None and set_break[0] in stream:
            on = time.monotonic()
            stream = stream[stream.find(set_break[0]) + len(set_break[0]):]
        if on is not None and set_break[1] in stream:
            during = sum(e[0] == "data" for e in telnet_events(stream[:stream.find(set_break[1])]))
            print(f"break {round((time.monotonic() - on) * 1000)} bytes {during}", flush=True)
            return None


def gensiot(url, end):
    """gensio's own client, gensiot, on the served end: five breaks sent with its
    escape (^\\ b) each reach END as a NUL, between the bytes around them."""
    host, port = url.split("://")[1].rsplit(":", 1)
    local = pty_end(end)
    client = subprocess.Popen(["gensiot", "-r", "-e", "^\\", f"telnet(rfc2217),tcp,{host},{port}"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Its output must be a pipe: on /dev/null it closes at once. What it is
        # given before it is connected is lost.
        said = client.stderr.readline()
        if not said.startswith(b"Remote Address"):
            return f"gensiot did not connect: {said!r}"
        for k in range(5):
            for sent, want in ((b"C", b"C"), (b"\x1cb", b"\0"), (b"D", b"D")):
                client.stdin.write(sent)
                client.stdin.flush()
                ready, _, _ = select.select([local], [], [], PATIENCE)
                got = os.read(local, 1) if ready else b""
                if got != want:
                    return f"break {k + 1}: the first end read {got!r} for {sent!r}"
    finally:
        client.kill()
        client.wait()
    return None


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def garbage(url, end, pid):
    """10 MB of random bytes and broken telnet at the RFC 2217 server, read away at
    END; then a good client gets a clean connection."""
    import random
    fd = pty_end(end)
    tail = bytearray()

    def drain():  # what came last is kept, to find the good client's bytes in
        while True:
            try:
                tail[:] = (tail + os.read(fd, 65536))[-64:]
            except OSError:
                return
    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    before = resident_kb(pid)
    host, port = url[len("rfc2217://"):].rsplit(":", 1)
    rng = random.Random(2217)
    with socket.create_connection((host, int(port))) as s:
        s.settimeout(PATIENCE)
        broken = [b"\xff\xfa" + bytes(rng.randrange(256) for _ in range(200)), b"\xff\xfa\x2c\x01\xff",
                  b"\xff", b"\xff\xfb", b"\xff\xfa\x2c" + b"\x05" * 100 + b"\xff\xf0"]
        for k in range(160):
            s.sendall(rng.randbytes(65536) + broken[k % len(broken)])
    if resident_kb(pid) > before + 1024:
        return f"the relay grew from {before} to {resident_kb(pid)} kB"
    # Turned away while the relay still carries the flood's last bytes: call again.
    deadline = time.monotonic() + PATIENCE
    while True:
        try:
            net = serial.serial_for_url(url, baudrate=19200, timeout=PATIENCE)
            break
        except (serial.SerialException, OSError):
            if time.monotonic() > deadline:
                return "the good client was never served"
            time.sleep(0.1)
    net.write(b"clean")
    if not until(lambda: tail.endswith(b"clean")):
        return f"the good client's bytes did not come last: {bytes(tail)!r}"
    return None


CASES = {"serve": serve, "joined": joined, "rfc2217": rfc2217, "gone": gone, "reconnects": reconnects, "half-closes": half_closes, "take": take, "share": share, "hold-lines-off": hold_lines_off, "no-pulse": no_pulse, "leaving": leaving, "errors": errors, "answers": answers,
         "quiet": quiet, "brk": brk, "impossible": impossible, "first-state": first_state, "garbage": garbage,
         "far-break": far_break, "gensiot": gensiot}

if __name__ == "__main__":
    problem = CASES[sys.argv[1]](*sys.argv[2:])
    print(problem or "ok", flush=True)
    sys.exit(1 if problem else 0)
