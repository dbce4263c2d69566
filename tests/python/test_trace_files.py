"""Trace files between Fennick and python-can: ASC and candump logs that Fennick
writes are read by python-can's readers message for message, and files that
python-can writes are read by Fennick (converted and read back)."""
import subprocess

import can
import pytest

READERS = {".asc": can.ASCReader, ".log": can.CanutilsLogReader}
WRITERS = {".asc": can.ASCWriter, ".log": can.CanutilsLogWriter}


def run(cmd, **kw):
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=120, **kw)
    assert done.returncode == 0, f"{cmd} exited {done.returncode}:\n{done.stdout}\n{done.stderr}"
    return done


def read(path):
    with READERS[path.suffix](str(path)) as reader:
        return list(reader)


def fields(msg, direction=True):
    """What a frame is, without its time: the fields every format keeps."""
    data = b"" if msg.is_remote_frame else bytes(msg.data)
    out = (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.is_fd,
           msg.bitrate_switch, msg.error_state_indicator, data)
    return out + ((msg.is_rx,) if direction else ())


def relative_times(msgs):
    return [round((m.timestamp - msgs[0].timestamp) * 1e6) for m in msgs]


@pytest.mark.parametrize("bus", ["can", "canfd"])
def test_fennick_recordings_read_by_python_can(tmp_path, fennick_cli, bus):
    asc, log, pcap = tmp_path / "demo.asc", tmp_path / "demo.log", tmp_path / "demo.pcap"
    run([fennick_cli, "demo", "--bus", bus, "--asc", asc, "--candump", log, "--pcap", pcap])
    from_asc, from_log = read(asc), read(log)

    # Thousands of frames of a whole session with a 64 KiB download, in both directions.
    assert len(from_asc) > 1000
    assert [fields(m) for m in from_asc] == [fields(m) for m in from_log]
    assert relative_times(from_asc) == relative_times(from_log)
    # The tester's requests are Tx, the simulated ECU's answers Rx.
    assert {m.arbitration_id for m in from_asc if not m.is_rx} == {0x7E0}
    assert {m.arbitration_id for m in from_asc if m.is_rx} == {0x7E8}
    first = from_asc[0]
    assert bytes(first.data[:3]) == bytes([0x02, 0x10, 0x03])
    if bus == "canfd":
        assert all(m.is_fd for m in from_asc)
        assert any(len(m.data) == 64 for m in from_asc)

    # The pcap of the same run holds the same frames (pcap keeps no direction).
    converted = tmp_path / "from-pcap.log"
    run([fennick_cli, "trace", "convert", pcap, converted])
    from_pcap = read(converted)
    assert [fields(m, direction=False) for m in from_pcap] == \
        [fields(m, direction=False) for m in from_log]
    assert relative_times(from_pcap) == relative_times(from_log)


def python_can_messages():
    t0 = 1765600000.0
    return [
        can.Message(timestamp=t0, arbitration_id=0x7E0, data=[0x02, 0x10, 0x03],
                    is_extended_id=False, is_rx=False),
        can.Message(timestamp=t0 + 0.0015, arbitration_id=0x18DA10F1,
                    data=range(1, 9), is_extended_id=True),
        can.Message(timestamp=t0 + 0.002, arbitration_id=0x123, is_remote_frame=True, dlc=4,
                    is_extended_id=False),
        can.Message(timestamp=t0 + 0.003, arbitration_id=0x7E8, data=range(64), is_fd=True,
                    bitrate_switch=True, is_extended_id=False, is_rx=False),
        can.Message(timestamp=t0 + 0.004, arbitration_id=0x1FFFFFFF, data=range(12), is_fd=True,
                    error_state_indicator=True, is_extended_id=True),
        can.Message(timestamp=t0 + 0.25, arbitration_id=0x100, data=b"", is_extended_id=False),
    ]


def write(path, msgs):
    writer = WRITERS[path.suffix](str(path))
    for m in msgs:
        m.channel = 0
        writer.on_message_received(m)
    writer.stop()


@pytest.mark.parametrize("source,target", [(".asc", ".log"), (".log", ".asc"),
                                           (".asc", ".asc"), (".log", ".log")])
def test_python_can_files_read_by_fennick(tmp_path, fennick_cli, source, target):
    msgs = python_can_messages()
    original = tmp_path / ("python-can" + source)
    write(original, msgs)
    converted = tmp_path / ("fennick" + target)
    done = run([fennick_cli, "trace", "convert", original, converted])
    assert f"{len(msgs)} frames written" in done.stdout

    back = read(converted)
    assert [fields(m) for m in back] == [fields(m) for m in msgs]
    assert relative_times(back) == relative_times(msgs)
    # A candump log keeps the wall-clock time itself.
    if target == ".log" and source == ".log":
        assert back[0].timestamp == pytest.approx(msgs[0].timestamp, abs=1e-6)


def test_damaged_lines_are_skipped_with_their_place(tmp_path, fennick_cli):
    msgs = python_can_messages()
    original = tmp_path / "python-can.log"
    write(original, msgs)
    lines = original.read_text().splitlines()
    lines.insert(2, "(1765600000.001) can0 7E0#0G")       # not hex
    lines.insert(4, "this is not a frame")
    original.write_text("\n".join(lines) + "\n")

    converted = tmp_path / "fennick.asc"
    done = run([fennick_cli, "trace", "convert", original, converted])
    report = done.stdout + done.stderr
    assert f"{original}:3:" in report and f"{original}:5:" in report
    assert [fields(m) for m in read(converted)] == [fields(m) for m in msgs]
