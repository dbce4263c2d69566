"""A connection with udsoncan's interface over the tester's own transports.

Connection sends whole UDS payloads over ISO-TP on CAN / CAN FD (the virtual
bus, SocketCAN or the shared multicast bus) or over DoIP, and queues what comes
back, so that a udsoncan Client runs on it unchanged. When udsoncan is
installed, Connection is one of its BaseConnection classes and a timeout raises
its TimeoutException; without it the package's own classes behave the same.
"""

import logging

from . import _core
from .errors import FennickError, raise_for_result

try:  # pragma: no cover - depends on what is installed
    from udsoncan.connections import BaseConnection as _BaseConnection
    from udsoncan.exceptions import TimeoutException
except ImportError:

    class TimeoutException(FennickError, TimeoutError):
        """No payload came within the wait's timeout."""

    class _BaseConnection:
        """What udsoncan's BaseConnection offers: send() takes bytes or an
        object with get_payload(); wait_frame() returns None on a timeout unless
        exception=True."""

        def __init__(self, name=None):
            self.name = "Connection" if name is None else f"Connection[{name}]"
            self.logger = logging.getLogger(self.name)

        def __enter__(self):
            return self

        def __exit__(self, exc_type, exc_value, traceback):
            self.close()

        def send(self, data):
            payload = data.get_payload() if hasattr(data, "get_payload") else data
            self.logger.debug("Sending %d bytes : [%s]", len(payload), bytes(payload).hex())
            self.specific_send(payload)

        def wait_frame(self, timeout=None, exception=False):
            try:
                frame = self.specific_wait_frame(timeout=timeout)
            except Exception:
                if exception:
                    raise
                frame = None
            if frame is not None:
                self.logger.debug("Received %d bytes : [%s]", len(frame), frame.hex())
            return frame


class Connection(_BaseConnection):
    """UDS payloads over Fennick's ISO-TP (bus "can", "canfd") or DoIP ("doip").

    Options are those of fennick.Tester (channel, tx_id, rx_id, ecu_address,
    simulated_ecu, ...). Received payloads wait in a queue of at most
    `rx_queue_limit` entries (the oldest gives way). `timeout` is the default
    wait of wait_frame() in seconds. open() after close() opens a fresh link.
    """

    def __init__(self, bus="can", name=None, timeout=2.0, rx_queue_limit=64, **options):
        super().__init__(name)
        if bus not in ("can", "canfd", "doip"):
            raise ValueError(f"a connection runs on can, canfd or doip, not {bus!r}")
        if not 1 <= int(rx_queue_limit) <= 65536:
            raise ValueError("rx_queue_limit must be 1..65536")
        options["bus"] = bus
        self._options = options
        self._timeout = float(timeout)
        self._limit = int(rx_queue_limit)
        self._link = None

    def open(self):
        """Opens the bus (and the simulated ECU unless simulated_ecu=False)."""
        if self._link is None:
            self._link = _core.Link(dict(self._options), self._limit)
        return self

    def close(self):
        """Closes the link; closing again does nothing."""
        link, self._link = self._link, None
        if link is not None:
            link.close()

    def is_open(self):
        return self._link is not None and self._link.is_open()

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.close()
        return False

    def _open_link(self):
        if self._link is None:
            raise FennickError(f"{self.name} is not open")
        return self._link

    def specific_send(self, payload):
        """Sends one payload; raises TransportError when it cannot go out."""
        payload = bytes(payload)
        raise_for_result(self._open_link().send(payload), payload)

    def specific_wait_frame(self, timeout=None):
        """The next received payload; raises TimeoutException after `timeout`
        seconds (the connection's default when None)."""
        wait = self._timeout if timeout is None else float(timeout)
        frame = self._open_link().wait(wait)
        if frame is None:
            raise TimeoutException(f"Did not receive frame in time (timeout={wait} sec)")
        return frame

    def empty_rxqueue(self):
        """Drops the payloads received so far."""
        if self._link is not None:
            self._link.clear()

    @property
    def queued(self):
        """Payloads received and not yet taken by wait_frame()."""
        return self._link.queued if self._link is not None else 0

    @property
    def dropped(self):
        """Payloads that gave way because the queue was full."""
        return self._link.dropped if self._link is not None else 0
