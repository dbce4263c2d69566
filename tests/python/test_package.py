"""The Python package `fennick` against the simulated ECU: requests, configured
services, flows, the database and data files on every bus it offers."""
import re
import subprocess
import sys
import threading
import time

import pytest

import fennick
from processes import Process, free_port, unique_group

VIN = b"FENNICKSIM0000001"

# Every bus with the in-process ECU; the ECU never answers WriteDataByIdentifier,
# so that one request per bus runs into P2.
BUSES = [
    pytest.param("can", {}, id="can"),
    pytest.param("canfd", {}, id="canfd"),
    pytest.param("doip", {}, id="doip"),
    pytest.param("lin", {"lin_interval": 1}, id="lin"),
]


@pytest.fixture(scope="session")
def config(examples):
    return examples / "Diagnostic.LOMC"


@pytest.fixture(scope="session")
def key_dir(build_dir):
    return build_dir / "examples" / "seedkey" / "GenerateKeyEx"


@pytest.mark.parametrize("bus,options", BUSES)
def test_requests_and_services_on_every_bus(bus, options, config):
    with fennick.Tester(bus=bus, p2=300, ecu_faults=["silent:0x2E"], **options) as t:
        # Positive answers as bytes, from hex text or bytes alike.
        assert t.send("22 F1 90") == b"\x62\xF1\x90" + VIN
        assert t.send(b"\x22\xF1\x90") == b"\x62\xF1\x90" + VIN

        with pytest.raises(fennick.NegativeResponseError) as neg:
            t.send("22 12 34")
        assert (neg.value.service, neg.value.code, neg.value.name) == (0x22, 0x31,
                                                                       "requestOutOfRange")
        assert neg.value.response == b"\x7F\x22\x31"
        assert "ReadDataByIdentifier" in str(neg.value) and "requestOutOfRange" in str(neg.value)

        started = time.monotonic()
        with pytest.raises(fennick.ResponseTimeoutError) as late:
            t.send("2E 01 00 DE AD BE EF")
        assert isinstance(late.value, TimeoutError)
        assert time.monotonic() - started >= 0.25  # waited P2, not less
        assert "2E 01 00" in str(late.value)

        # Suppressed positive answer: nothing comes, and that is success.
        assert t.send("3E 80") is None

        # Configured services; the key request uses the seed of the call before.
        assert t.run_service(config, "Read VIN") == {"VIN": VIN.decode()}
        assert t.run_services(config, ["Extended session", "Request seed level 1",
                                       "Send key level 2"])["Send key level 2"] == {}
        with pytest.raises(KeyError, match="no service named"):
            t.run_service(config, "No such service")


def test_service_errors_are_exceptions(config):
    with fennick.Tester(bus="can", p2=300) as t:
        # The key request refuses to guess a seed it has not seen.
        with pytest.raises(fennick.FennickError, match="seed request of level 1 first"):
            t.run_service(config, "Send key level 2")
        # A session the ECU refuses in the default session.
        with pytest.raises(fennick.NegativeResponseError) as neg:
            t.run_service(config, "Erase flash")
        assert neg.value.service == 0x31
        with pytest.raises(fennick.FennickError, match="not a module configuration file"):
            t.run_service(config.parent / "missing.LOMC", "Read VIN")


def test_close_is_idempotent_and_one_session_at_a_time():
    t = fennick.Tester(bus="can")
    with pytest.raises(fennick.FennickError, match="already open"):
        fennick.Tester(bus="can")
    t.close()
    t.close()
    assert t.closed
    with pytest.raises(fennick.FennickError, match="closed"):
        t.send("3E 00")
    # The process is free again.
    with fennick.Tester(bus="canfd") as again:
        assert again.send("3E 00") == b"\x7E\x00"


@pytest.mark.parametrize("options,error,match", [
    ({"bus": "flexray"}, ValueError, "unknown bus"),
    ({"bus": "can", "colour": 1}, TypeError, "unknown option 'colour'"),
    ({"bus": "lin", "nad": 0}, ValueError, "nad=0 is out of range"),
    ({"bus": "can", "ecu_faults": ["nonsense"]}, ValueError, "ecu_faults 'nonsense'"),
    ({"bus": "can", "channel": "bogus:1"}, fennick.FennickError, "unknown channel 'bogus:1'"),
    ({"bus": "can", "channel": "socketcan:fnk_none0"}, fennick.FennickError, "fnk_none0"),
    ({"bus": "doip", "channel": "doip:127.0.0.1:1"}, fennick.FennickError, "cannot connect"),
    ({"bus": "lin", "channel": "socketcan:can0"}, fennick.FennickError, "virtual LIN bus only"),
])
def test_refused_options_say_why(options, error, match):
    with pytest.raises(error, match=match):
        fennick.Tester(**options)
    # A refusal leaves the process free for the next tester.
    fennick.Tester(bus="can").close()


@pytest.mark.parametrize("text,expected", [
    ("10 03", b"\x10\x03"),
    ("1003", b"\x10\x03"),
    ("0x10,0x03", b"\x10\x03"),
    ("123", b"\x12\x03"),
])
def test_parse_hex_follows_the_command_line(text, expected):
    assert fennick.parse_hex(text) == expected


@pytest.mark.parametrize("text", ["xyz", "10 0G"])
def test_parse_hex_refuses_other_text(text):
    with pytest.raises(ValueError, match="not a list of hex bytes"):
        fennick.parse_hex(text)


def test_blocking_request_releases_the_gil():
    ticks = []
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    with fennick.Tester(bus="can", p2=1000, ecu_faults=["silent:0x2E"]) as t:
        worker = threading.Thread(target=counter)
        worker.start()
        try:
            started = time.monotonic()
            with pytest.raises(fennick.ResponseTimeoutError):
                t.send("2E 01 00 00 00 00 00")
            ended = time.monotonic()
        finally:
            stop.set()
            worker.join()
    during = [x for x in ticks if started < x < ended]
    # About 100 ticks fit into the second; a held GIL lets none through.
    assert len(during) >= 10


def test_flash_flow_reports_progress(examples, key_dir):
    events = []
    threads = set()

    def progress(event):
        events.append(event)
        threads.add(threading.get_ident())

    report = fennick.run_flow(examples / "flows" / "LomDiagnosticFlow.xml", key_dir=key_dir,
                              progress=progress, bus="can")
    assert report["passed"] and report["outcome"] and report["exit_code"] == 0
    assert "the ECU holds all 3 blocks byte for byte" in "\n".join(report["lines"])
    commands = [e for e in events if e["kind"] == "command"]
    assert commands and all(e["ok"] for e in commands)
    assert commands[0]["name"] == "Extended session"
    assert any("ReqDownload" in e["name"] for e in commands)
    moves = [e for e in events if e["kind"] == "progress"]
    assert moves and all(e["max"] > 0 for e in moves)
    positions = [e["position"] for e in moves]
    assert positions == sorted(positions)
    # The report holds every step with its commands' results.
    assert len(report["steps"]) >= 5
    assert events[0] == {"kind": "line", "text": report["lines"][0]}


def test_flow_callback_exception_is_reported_not_lost(examples, monkeypatch):
    caught = []
    monkeypatch.setattr(sys, "unraisablehook", caught.append)

    def broken(event):
        raise RuntimeError("callback broke on " + event["kind"])

    report = fennick.run_flow(examples / "flows" / "LomDiagnosticFlow.xml",
                              flow="Identification", progress=broken, bus="can")
    assert report["exit_code"] == 0  # the run went on
    assert caught and all(isinstance(u.exc_value, RuntimeError) for u in caught)
    assert any("command" in str(u.exc_value) for u in caught)


@pytest.mark.parametrize("kwargs,match", [
    ({"key_dir": "/nonexistent"}, "key library .* not found"),
    ({"flow": "NoSuchFlow"}, "has no flow 'NoSuchFlow'"),
])
def test_flow_that_cannot_start_raises(examples, kwargs, match):
    with pytest.raises(fennick.FennickError, match=match):
        fennick.run_flow(examples / "flows" / "LomDiagnosticFlow.xml", **kwargs)


def test_missing_flow_file_raises(tmp_path):
    with pytest.raises(fennick.FennickError, match="no such file"):
        fennick.run_flow(tmp_path / "none.xml")


def test_database_services_decode_to_dicts(examples, tmp_path):
    db = fennick.Database(tmp_path)
    assert db.import_pdx(examples / "FennickSim.pdx") == [
        "Fennick simulated ECU", "Fennick simulated ECU, application 01.00.00"]
    variants = {v["short_name"]: v for v in db.variants()}
    assert "ReadVIN" in variants["FennickSim"]["services"]

    vin = db.send("ReadVIN", variant="FennickSim")
    assert vin["request"] == b"\x22\xF1\x90"
    assert vin["values"]["Vehicle identification number"] == {"value": VIN.decode(), "unit": ""}
    assert db.send("ReadOutputValue", bus="doip")["values"]["Output value"]["unit"] == "%"

    with pytest.raises(fennick.NegativeResponseError) as neg:
        db.send("WriteVIN", {"VIN": "ABC"})
    assert (neg.value.service, neg.value.name) == (0x2E, "requestOutOfRange")
    assert neg.value.values["Negative response code"]["value"] == "requestOutOfRange"

    with pytest.raises(fennick.FennickError, match="(?s)no PARAM=VALUE.*Crc32"):
        db.send("CheckMemory_Start", {"Colour": 1})
    with pytest.raises(fennick.FennickError, match="no service 'Nothing'"):
        db.send("Nothing")
    with pytest.raises(fennick.FennickError, match="no variant 'Other'"):
        db.send("ReadVIN", variant="Other")


def test_database_refusals(tmp_path):
    db = fennick.Database(tmp_path)
    with pytest.raises(fennick.FennickError, match="no imported database"):
        db.variants()
    junk = tmp_path / "junk.pdx"
    junk.write_bytes(b"not a package")
    with pytest.raises(fennick.FennickError, match="import of .*junk.pdx failed"):
        db.import_pdx(junk)


def hexinfo(cli, *args):
    """Blocks (start, length, checksum) and the file checksum as hexinfo lists them."""
    out = subprocess.run([str(cli), "hexinfo", *map(str, args)], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    blocks = [(int(m[1], 16), int(m[2], 16), int(m[3], 16))
              for m in re.finditer(r"^\s+\d+\s+(0x\w+)\s+0x\w+\s+(0x\w+)\s+(0x\w+)$", out, re.M)]
    whole = int(re.search(r"whole file .*: (0x\w+)", out)[1], 16)
    return blocks, whole


@pytest.mark.parametrize("suffix", [".hex", ".s19", ".lombinary"])
@pytest.mark.parametrize("crc", ["CRC-32/ISO-HDLC", "CRC-16/IBM-3740"])
def test_data_files_match_hexinfo(fennick_cli, examples, tmp_path, suffix, crc):
    source = examples / "multiblock.hex"
    path = tmp_path / ("image" + suffix)
    subprocess.run([str(fennick_cli), "hexinfo", str(source), "--out", str(path)], check=True,
                   capture_output=True, timeout=60)
    data = fennick.read_data_file(path, crc=crc)
    blocks, whole = hexinfo(fennick_cli, path, "--crc", crc)
    assert [(b.address, len(b.data), b.checksum) for b in data.blocks] == blocks
    assert data.checksum == whole and data.crc == crc
    # Same bytes in every format.
    assert [b.data for b in data.blocks] == [b.data for b in fennick.read_data_file(source).blocks]


def test_raw_image_and_bad_files(tmp_path):
    raw = tmp_path / "image.bin"
    raw.write_bytes(bytes(range(256)) * 4)
    data = fennick.read_data_file(raw, address=0x8000)
    assert data.format == "raw image"
    assert [(b.address, b.data) for b in data.blocks] == [(0x8000, raw.read_bytes())]
    with pytest.raises(fennick.FennickError, match="needs its load address"):
        fennick.read_data_file(raw)
    bad = tmp_path / "bad.hex"
    bad.write_text(":10000000ZZ\n")
    with pytest.raises(fennick.FennickError, match="bad.hex"):
        fennick.read_data_file(bad)
    with pytest.raises(fennick.FennickError, match="unknown checksum 'CRC-99'"):
        fennick.read_data_file(raw, address=0, crc="CRC-99")


def test_package_surface():
    assert fennick.__version__
    for name in fennick.__all__:
        assert getattr(fennick, name) is not None
    assert issubclass(fennick.NegativeResponseError, fennick.FennickError)
    assert fennick.Tester.send.__doc__ and fennick.run_flow.__doc__


@pytest.mark.parametrize("mode", ["can", "canfd"])
def test_tester_and_connection_on_the_shared_bus(ecusim, tmp_path, config, mode):
    """The package on the UDP multicast bus against ecusim in another process."""
    group, port = unique_group(), free_port()
    channel = f"udpmc:{group}:{port}"
    ecu = Process([ecusim, mode, "--channel", channel, "--seconds", "120"], "ECU on",
                  tmp_path / "ecusim.log")
    try:
        with fennick.Tester(bus=mode, channel=channel, simulated_ecu=False, p2=1000) as t:
            assert t.send("22 F1 90") == b"\x62\xF1\x90" + VIN
            with pytest.raises(fennick.NegativeResponseError) as neg:
                t.send("22 12 34")
            assert neg.value.name == "requestOutOfRange"
            assert t.run_services(config, ["Extended session", "Request seed level 1",
                                           "Send key level 2"])["Send key level 2"] == {}
        with fennick.Connection(bus=mode, channel=channel, simulated_ecu=False) as conn:
            conn.send(b"\x22\xF1\x90")
            assert conn.wait_frame(timeout=5, exception=True) == b"\x62\xF1\x90" + VIN
            assert conn.wait_frame(timeout=0.2) is None
    finally:
        rc = ecu.stop()
    assert rc == 0, ecu.text()
