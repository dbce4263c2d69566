"""fennick.Connection driven through udsoncan's connection interface over
ISO-TP (CAN, CAN FD) and DoIP against the simulated ECU."""
import time

import pytest

import fennick

VIN_ANSWER = b"\x62\xF1\x90FENNICKSIM0000001"

CONNECTIONS = ["can", "canfd", "doip"]


def wait_until(condition, limit=10.0):
    """Polls until condition() holds; False after `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


class Request:
    """What udsoncan passes to send(): an object with get_payload()."""

    def __init__(self, payload):
        self.payload = payload

    def get_payload(self):
        return self.payload


@pytest.mark.parametrize("bus", CONNECTIONS)
def test_interface_round_trip_timeout_and_reuse(bus):
    conn = fennick.Connection(bus=bus, name="ecu")
    assert conn.name == "Connection[ecu]" and not conn.is_open()
    with pytest.raises(fennick.FennickError, match="not open"):
        conn.send(b"\x3E\x00")

    with conn:
        assert conn.is_open()
        conn.send(b"\x22\xF1\x90")
        assert conn.wait_frame(timeout=5) == VIN_ANSWER
        conn.send(Request(b"\x22\x12\x34"))
        assert conn.wait_frame(timeout=5, exception=True) == b"\x7F\x22\x31"
        # Nothing more comes: None, or the timeout exception when asked for.
        assert conn.wait_frame(timeout=0.2) is None
        started = time.monotonic()
        with pytest.raises(fennick.TimeoutException) as late:
            conn.wait_frame(timeout=0.3, exception=True)
        assert time.monotonic() - started >= 0.25
        assert isinstance(late.value, TimeoutError)
    assert not conn.is_open()
    conn.close()  # again: nothing happens

    # The same object opens again with a fresh link.
    conn.open()
    try:
        conn.send(b"\x3E\x00")
        assert conn.wait_frame(timeout=5) == b"\x7E\x00"
    finally:
        conn.close()


@pytest.mark.parametrize("bus", CONNECTIONS)
def test_response_pending_answers_reach_the_caller(bus):
    # udsoncan handles 0x78 itself: it must see every answer in order.
    with fennick.Connection(bus=bus, ecu_faults=["pending:2:50:0x22"]) as conn:
        conn.send(b"\x22\xF1\x90")
        answers = [conn.wait_frame(timeout=5, exception=True) for _ in range(3)]
    assert answers == [b"\x7F\x22\x78", b"\x7F\x22\x78", VIN_ANSWER]


@pytest.mark.parametrize("bus", CONNECTIONS)
def test_empty_rxqueue_and_queue_bound(bus):
    with fennick.Connection(bus=bus, rx_queue_limit=2) as conn:
        conn.send(b"\x3E\x00")
        assert wait_until(lambda: conn.queued == 1)
        conn.empty_rxqueue()
        assert conn.queued == 0 and conn.wait_frame(timeout=0.2) is None

        # Three answers into a queue of two: the oldest gives way.
        for did in (b"\xF1\x90", b"\xF1\x8C", b"\xF1\x87"):
            conn.send(b"\x22" + did)
            assert wait_until(lambda: conn.queued + conn.dropped >= 1)
        assert wait_until(lambda: conn.dropped == 1)
        first = conn.wait_frame(timeout=5)
        second = conn.wait_frame(timeout=5)
    assert first[:3] == b"\x62\xF1\x8C" and second[:3] == b"\x62\xF1\x87"


@pytest.mark.parametrize("kwargs,error,match", [
    ({"bus": "lin"}, ValueError, "can, canfd or doip"),
    ({"bus": "can", "rx_queue_limit": 0}, ValueError, "rx_queue_limit"),
])
def test_refused_connections(kwargs, error, match):
    with pytest.raises(error, match=match):
        fennick.Connection(**kwargs)


def test_transport_failure_is_an_exception():
    # No ECU on the bus: ISO-TP cannot get a flow control for a long request.
    with fennick.Connection(bus="can", simulated_ecu=False) as conn:
        with pytest.raises(fennick.TransportError, match="transmission failed"):
            conn.send(b"\x2E\xF1\x90" + bytes(40))
