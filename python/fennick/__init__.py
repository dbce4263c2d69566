"""fennick: the UDS diagnostic tester for Python scripts.

Talks to ECUs over CAN / CAN FD (ISO-TP), DoIP and LIN with the same code as the
``fennick`` command line: the in-process virtual bus with the simulated ECU,
SocketCAN (``channel="socketcan:can0"``), the shared multicast bus
(``channel="udpmc[:GROUP]"``), DoIP (the in-process entity, or
``channel="doip:HOST:PORT"``) and the virtual LIN bus.

    import fennick
    with fennick.Tester(bus="can") as t:
        vin = t.send("22 F1 90")           # positive answer as bytes
        params = t.run_service("examples/Diagnostic.LOMC", "Read VIN")

Negative answers raise NegativeResponseError, missing ones ResponseTimeoutError,
transport failures TransportError (all FennickError). One tester, connection,
flow run or database call is open in a process at a time.
"""

import collections
import json
import os

from . import _core
from .errors import (FennickError, NegativeResponseError, ResponseTimeoutError,
                     TransportError, is_no_answer, raise_for_result)
from .connection import Connection, TimeoutException

__version__ = _core.__version__

__all__ = [
    "Block",
    "Connection",
    "Database",
    "DataFile",
    "FennickError",
    "NegativeResponseError",
    "ResponseTimeoutError",
    "Tester",
    "TimeoutException",
    "TransportError",
    "parse_hex",
    "read_data_file",
    "run_flow",
    "__version__",
]


def parse_hex(text):
    """Bytes of hex text by the command line's rule: "10 03", "1003" and
    "0x10,0x03" are 10 03; an odd group of digits splits from the front
    ("123" is 12 03). Raises ValueError on anything else."""
    return _core.parse_hex(text)


def _payload(request):
    """Request bytes from bytes, bytearray, a list of ints, hex text or an
    object with get_payload()."""
    if hasattr(request, "get_payload"):
        request = request.get_payload()
    if isinstance(request, str):
        return parse_hex(request)
    return bytes(request)


class Tester:
    """A tester on one bus with a UDS client of its own.

    Keyword options are those of the command line: bus ("can", "canfd", "doip",
    "lin"), channel (None/"virtual", "socketcan:IFACE", "udpmc[:GROUP]",
    "doip:HOST:PORT"), simulated_ecu (start the in-process ECU, default True),
    tx_id, rx_id, func_id, tester_address, ecu_address, functional_address,
    functional_target, nad, lin_interval (ms), p2, p2_star (ms), max_pending,
    pending_timeout (ms), ecu_block_length, ecu_profile, ecu_faults (list of
    fault texts for the in-process ECU), pcap, asc, candump (recordings).
    """

    def __init__(self, bus="can", **options):
        options["bus"] = bus
        self._core = _core.Tester(options)
        self.bus = bus

    def close(self):
        """Closes the bus and the simulated ECU; closing again does nothing."""
        if self._core is not None:
            self._core.close()

    @property
    def closed(self):
        return self._core is None or not self._core.is_open()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def send(self, request, functional=False):
        """Sends a request (bytes or hex text) and returns the positive answer as
        bytes. Returns None for a request whose suppress bit forbids a positive
        answer when none came. Raises NegativeResponseError, ResponseTimeoutError
        or TransportError."""
        data = _payload(request)
        result, response = self._core.request(data, functional)
        if is_no_answer(result) and _core.suppresses_positive_response(data):
            return None
        raise_for_result(result, data)
        if len(response) >= 3 and response[0] == 0x7F:
            raise NegativeResponseError(response)
        return response

    def send_no_response(self, request, functional=False):
        """Sends a request without waiting for an answer. Raises TransportError."""
        data = _payload(request)
        raise_for_result(self._core.send_only(data, functional), data)

    def run_service(self, config, name):
        """Sends the configured service `name` of a module configuration file
        (e.g. Diagnostic.LOMC) and returns its decoded response parameters as a
        dict {name: value}. A key request computes its key from the seed of the
        seed request sent before on this tester. Raises KeyError for an unknown
        service, NegativeResponseError, ResponseTimeoutError, TransportError, or
        FennickError when the answer does not match the expected response."""
        out = self._core.run_service(os.fspath(config), name)
        if out["ok"]:
            return out["parameters"]
        response = out["response"]
        if len(response) >= 3 and response[0] == 0x7F:
            raise NegativeResponseError(response)
        raise_for_result(out["result"], out["request"])
        raise FennickError(f"{name}: {out['error']}")

    def run_services(self, config, names):
        """Runs configured services in order; returns {service name: parameters}
        (a name given twice keeps its last answer)."""
        return {name: self.run_service(config, name) for name in names}

    def cpp_rdbi_seconds(self, did, count):
        """Seconds that `count` ReadDataByIdentifier round trips take when run
        from C++ on this tester (the reference of the benchmark)."""
        return self._core.rdbi_seconds(did, count)


Block = collections.namedtuple("Block", "address data checksum")
Block.__doc__ = "A block of a data file: start address, bytes, checksum of the block."

DataFile = collections.namedtuple(
    "DataFile", "file format crc blocks checksum checksum_bytes start_address")
DataFile.__doc__ = ("A data file read into blocks; `checksum` is that of the whole file with "
                    "the algorithm `crc`.")


def read_data_file(path, address=None, crc="CRC-32/ISO-HDLC", max_block=None):
    """Reads an Intel HEX, S-record, VBF or .lombinary file (a raw image with
    `address`) into a DataFile of Blocks with their checksums, as
    `fennick hexinfo` lists them. Raises FennickError with the file, line and
    cause."""
    d = _core.read_data_file(os.fspath(path), address, crc, -1 if max_block is None else max_block)
    d["blocks"] = [Block(b["address"], b["data"], b["checksum"]) for b in d["blocks"]]
    return DataFile(**d)


def run_flow(flow_file, flow=None, key_dir=None, module=None, timeout=600, progress=None,
             bus="can", **options):
    """Runs a flow of a flow file (the file's current flow unless `flow` names
    one) on a tester of its own, as `fennick flow run` does, and returns the
    run's report as a dict (the keys of the JSON report, plus "passed",
    "exit_code" and "lines").

    progress, when given, is called with one dict per event: {"kind": "line",
    "text"}, {"kind": "command", "name", "ok", "result", "text"} and
    {"kind": "progress", "position", "max", "block_position", "block_max"}.
    Commands report from the executor's thread; an exception in the callback
    goes to sys.unraisablehook and the run goes on. key_dir is the directory
    of the key-generator libraries. Raises FennickError when the run cannot
    start. Bus options are those of Tester."""
    options["bus"] = bus
    out = _core.run_flow(options, os.fspath(flow_file), flow or "",
                         os.fspath(key_dir) if key_dir else "",
                         os.fspath(module) if module else "", int(timeout), progress)
    if out["exit_code"] == 2:
        raise FennickError("; ".join(out["errors"]) or "the flow could not start")
    report = json.loads(out["report_json"]) if out["report_json"] else {}
    report["exit_code"] = out["exit_code"]
    report["passed"] = out["exit_code"] == 0
    report["lines"] = out["lines"]
    return report


class Database:
    """The ODX database of a database module kept under a host data directory
    (`module_dir`), as `fennick db` keeps it."""

    def __init__(self, module_dir, index=100):
        self.module_dir = os.fspath(module_dir)
        self.index = index

    def import_pdx(self, path):
        """Converts a PDX package or ODX file and caches it in the module;
        returns the variant names."""
        _cache, variants = _core.db_import(self.module_dir, self.index, os.fspath(path))
        return variants

    def variants(self):
        """The variants: dicts with short_name, long_name, type and services."""
        return _core.db_variants(self.module_dir, self.index)

    def send(self, service, values=None, variant=None, functional=False, bus="can", **options):
        """Sends a database service (short name) of a variant (index, short or
        long name; the first by default) with request parameter values (a dict
        of physical values, or "PARAM=VALUE" texts) on a tester of its own, and
        returns {"service", "request", "response", "values"} where values is the
        decoded answer as nested dicts ({"value", "unit"} at the leaves). CAN
        identifiers come from the variant unless tx_id/rx_id/func_id are given.
        Raises NegativeResponseError (with .values decoded), ResponseTimeoutError,
        TransportError or FennickError."""
        if isinstance(values, dict):
            assignments = [f"{k}={v}" for k, v in values.items()]
        else:
            assignments = list(values or [])
        options["bus"] = bus
        out = _core.db_send(self.module_dir, self.index, "" if variant is None else str(variant),
                            service, assignments, options, functional)
        if out["result"] != 0:
            raise_for_result(out["result"], out["request"])
        if out["rc"] != 0 and not out["answered"]:
            raise FennickError(out["error"] or f"{service} failed")
        if out["negative"]:
            raise NegativeResponseError(out["response"], values=out["values"])
        return {"service": out["service"], "request": out["request"],
                "response": out["response"], "values": out["values"],
                "decoded": out["decoded"]}
