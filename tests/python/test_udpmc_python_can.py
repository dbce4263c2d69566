"""The shared CAN bus over UDP multicast between python-can programs and ours.

(a) A small ISO-TP client written here on python-can's udp_multicast interface runs a
    diagnostic session against `ecusim can|canfd --channel udpmc:...` in another process.
(b) `fennick send --channel udpmc:...` talks to an ECU written here with python-can.

Every test has its own group and a free port, so tests run in parallel never hear each
other and nothing here uses the default port.
"""
import socket
import subprocess
import threading
import time

import can
import pytest

from processes import Process, free_port, unique_group

DEADLINE_S = 5.0  # each wait of the client for an answer or a flow control
FD_LENGTHS = (8, 12, 16, 20, 24, 32, 48, 64)


def seed_to_key(seed, level):
    """The simulated ECU's documented algorithm (tools/ecusim/README.md)."""
    s = level if level & 1 else level - 1
    x = seed ^ (0x9E3779B9 ^ ((s * 0x01010101) & 0xFFFFFFFF))
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return x & 0xFFFFFFFF


def frame_length(n, fd):
    """Bytes a frame carrying n bytes has on the bus (padded)."""
    if not fd:
        return 8
    return next(size for size in FD_LENGTHS if size >= n) if n > 8 else 8


class IsoTp:
    """ISO 15765-2 on python-can: single, first and consecutive frames, flow control."""

    def __init__(self, bus, tx_id, rx_id, fd):
        self.bus, self.tx_id, self.rx_id, self.fd = bus, tx_id, rx_id, fd
        self.frame_size = 64 if fd else 8

    def _send(self, payload):
        data = bytes(payload).ljust(frame_length(len(payload), self.fd), b"\xCC")
        self.bus.send(can.Message(arbitration_id=self.tx_id, is_extended_id=False, data=data,
                                  is_fd=self.fd, bitrate_switch=self.fd))

    def _recv(self, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the ECU in time")
            msg = self.bus.recv(left)
            if msg is not None and msg.arbitration_id == self.rx_id and not msg.is_error_frame:
                return bytes(msg.data)

    def send(self, payload):
        n = len(payload)
        if n <= 7 or (self.fd and n <= self.frame_size - 2):
            self._send(([n] if n <= 7 else [0x00, n]) + list(payload))
            return
        assert n <= 4095
        first = self.frame_size - 2
        self._send([0x10 | (n >> 8), n & 0xFF] + list(payload[:first]))
        offset, seq = first, 1
        while offset < n:
            fc = self._recv(time.monotonic() + DEADLINE_S)
            status = fc[0]
            if status == 0x31:  # wait
                continue
            if status != 0x30:
                raise RuntimeError(f"flow control {fc[:3].hex()}")
            block_size, st_min = fc[1], fc[2]
            gap = st_min / 1000.0 if st_min <= 0x7F else 0.0001 * (st_min - 0xF0)
            sent = 0
            while offset < n and (block_size == 0 or sent < block_size):
                chunk = payload[offset:offset + self.frame_size - 1]
                self._send([0x20 | (seq & 0x0F)] + list(chunk))
                offset += len(chunk)
                seq += 1
                sent += 1
                if gap > 0:
                    time.sleep(gap)

    def receive(self, deadline):
        head = self._recv(deadline)
        kind = head[0] >> 4
        if kind == 0:
            if head[0] & 0x0F:
                return head[1:1 + (head[0] & 0x0F)]
            return head[2:2 + head[1]]  # CAN FD single frame with escape
        assert kind == 1, f"unexpected frame {head.hex()}"
        n = ((head[0] & 0x0F) << 8) | head[1]
        data = bytearray(head[2:])
        self._send([0x30, 0x00, 0x00])
        seq = 1
        while len(data) < n:
            cf = self._recv(time.monotonic() + DEADLINE_S)
            assert cf[0] == 0x20 | (seq & 0x0F), f"sequence {cf[0]:02X}, {seq & 0x0F} expected"
            data += cf[1:]
            seq += 1
        return bytes(data[:n])

    def request(self, payload):
        """Sends a UDS request, returns the final answer (response pending skipped)."""
        self.send(payload)
        deadline = time.monotonic() + DEADLINE_S
        for _ in range(50):  # bound on response-pending answers
            answer = self.receive(deadline)
            if len(answer) >= 3 and answer[0] == 0x7F and answer[2] == 0x78:
                deadline = time.monotonic() + DEADLINE_S
                continue
            return answer
        raise RuntimeError("too many response-pending answers")


@pytest.mark.parametrize("mode", ["can", "canfd"])
def test_python_can_client_runs_a_session_against_ecusim(ecusim, tmp_path, mode):
    fd = mode == "canfd"
    group, port = unique_group(), free_port()
    dump = tmp_path / "flash.bin"
    ecu = Process([ecusim, mode, "--channel", f"udpmc:{group}:{port}", "--seconds", "120",
                   "--memory-dump", dump], "ECU on", tmp_path / "ecusim.log")
    bus = None
    try:
        # A datagram that is no frame is skipped by the ECU, which goes on serving. (Sent
        # before the client joins: python-can's own receive raises on such a datagram.)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as raw:
            raw.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            raw.sendto(b"\xc1 not msgpack", (group, port))
        bus = can.Bus(interface="udp_multicast", channel=group, port=port)
        tp = IsoTp(bus, 0x7E0, 0x7E8, fd)

        assert tp.request(b"\x10\x03")[:2] == b"\x50\x03"
        vin = tp.request(b"\x22\xF1\x90")  # a multi-frame answer on CAN
        assert vin == b"\x62\xF1\x90" + b"FENNICKSIM0000001"

        seed = tp.request(b"\x27\x01")
        assert seed[:2] == b"\x67\x01" and len(seed) == 6
        key = seed_to_key(int.from_bytes(seed[2:], "big"), 0x02)
        assert tp.request(b"\x27\x02" + key.to_bytes(4, "big")) == b"\x67\x02"
        # The level is unlocked now: its seed is zero.
        assert tp.request(b"\x27\x01") == b"\x67\x01\x00\x00\x00\x00"

        assert tp.request(b"\x10\x02")[:2] == b"\x50\x02"
        seed = tp.request(b"\x27\x11")
        key = seed_to_key(int.from_bytes(seed[2:], "big"), 0x12)
        assert tp.request(b"\x27\x12" + key.to_bytes(4, "big")) == b"\x67\x12"

        image = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(5000))
        address = 0x00020000
        answer = tp.request(b"\x34\x00\x44" + address.to_bytes(4, "big") +
                            len(image).to_bytes(4, "big"))
        assert answer[0] == 0x74, answer.hex()
        width = answer[1] >> 4
        block = int.from_bytes(answer[2:2 + width], "big") - 2
        counter = 1
        for offset in range(0, len(image), block):
            chunk = image[offset:offset + block]
            assert tp.request(bytes([0x36, counter & 0xFF]) + chunk) == bytes(
                [0x76, counter & 0xFF])
            counter += 1
        assert counter > 2, "the download takes several blocks"
        assert tp.request(b"\x37")[:1] == b"\x77"
        assert tp.request(b"\x11\x01") == b"\x51\x01"
    finally:
        if bus is not None:
            bus.shutdown()
        rc = ecu.stop()
    assert rc == 0, ecu.text()
    flash = dump.read_bytes()
    assert flash[address:address + len(image)] == image
    log = ecu.text()
    assert "requests" in log
    assert "skipped a datagram from" in log and "not msgpack" in log, log
    assert "1 datagrams skipped as no frame" in log, log


def responder(group, port, ready, stop, seen):
    """An ECU on python-can: answers 22 F1 90 with a multi-frame VIN, 3E 00 at once."""
    vin = b"PYTHONCANECU12345"
    with can.Bus(interface="udp_multicast", channel=group, port=port) as bus:
        ready.set()
        def send(data):
            bus.send(can.Message(arbitration_id=0x7E8, is_extended_id=False,
                                 data=bytes(data).ljust(8, b"\xAA"), is_fd=False))
        pending = None
        while not stop.is_set():
            msg = bus.recv(0.1)
            if msg is None or msg.arbitration_id != 0x7E0:
                continue
            seen.append(msg)
            data = bytes(msg.data)
            if data[0] >> 4 == 3 and pending:  # flow control: the rest of the answer
                seq = 1
                while pending:
                    send([0x20 | seq] + list(pending[:7]))
                    pending = pending[7:]
                    seq += 1
                continue
            request = data[1:1 + (data[0] & 0x0F)]
            if request == b"\x22\xF1\x90":
                answer = b"\x62\xF1\x90" + vin
                send([0x10, len(answer)] + list(answer[:6]))
                pending = answer[6:]
            elif request[:1] == b"\x3E":
                send([0x02, 0x7E, 0x00])
            else:
                send([0x03, 0x7F, request[0], 0x11])


def test_fennick_send_talks_to_a_python_can_ecu(fennick_cli, tmp_path):
    group, port = unique_group(), free_port()
    ready, stop = threading.Event(), threading.Event()
    seen = []
    thread = threading.Thread(target=responder, args=(group, port, ready, stop, seen))
    thread.start()
    try:
        assert ready.wait(20), "the responder did not join the group"
        channel = f"udpmc:{group}:{port}"
        out = subprocess.run([str(fennick_cli), "send", "--channel", channel, "--no-ecu",
                              "22", "F1", "90"], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stdout + out.stderr
        expected = " ".join(f"{b:02X}" for b in b"\x62\xF1\x90PYTHONCANECU12345")
        assert f"response: {expected}" in out.stdout, out.stdout
        # A negative answer is decoded and ends with exit code 1.
        out = subprocess.run([str(fennick_cli), "send", "--channel", channel, "--no-ecu",
                              "31", "01", "02", "03"], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 1, out.stdout + out.stderr
        assert "serviceNotSupported" in out.stdout, out.stdout
        # The request and the flow control came as well-formed classic frames.
        assert all(not m.is_fd and not m.is_extended_id and m.dlc == 8 for m in seen)
        assert any(bytes(m.data[:1]) == b"\x30" for m in seen)
    finally:
        stop.set()
        thread.join(timeout=10)
    assert not thread.is_alive()


def test_fennick_refuses_a_group_that_is_no_multicast_group(fennick_cli):
    out = subprocess.run([str(fennick_cli), "send", "--channel", "udpmc:10.1.2.3", "--no-ecu",
                          "3E", "00"], capture_output=True, text=True, timeout=60)
    assert out.returncode != 0
    assert "not a multicast group" in out.stdout + out.stderr
