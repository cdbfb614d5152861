#!/usr/bin/python3
"""Helpers of the host checks (see README.md).

  hostcheck.py inject SESSION_DIR NAME lv2|vst3 STATE   puts a plug-in state into a saved session
  hostcheck.py statesize SESSION_DIR NAME lv2|vst3      bytes of the plug-in state the session holds
  hostcheck.py offset TAKE.wav OUT.wav START_SECONDS    where the take sits in OUT, against START
  hostcheck.py dirty LOG                                set_dirty calls between the marks of LOG
"""
import base64
import re
import struct
import sys
from pathlib import Path

import numpy as np

JUCE_B64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(data: bytes) -> str:
    # JUCE's MemoryBlock::toBase64Encoding: "<size>." then 6-bit groups read from the low bits up.
    padded = np.frombuffer(data + b"\0" * (-len(data) % 3), dtype=np.uint8).astype(np.uint32).reshape(-1, 3)
    words = padded[:, 0] | (padded[:, 1] << 8) | (padded[:, 2] << 16)
    groups = np.stack([(words >> s) & 63 for s in (0, 6, 12, 18)], axis=1).reshape(-1)
    table = np.frombuffer(JUCE_B64.encode(), dtype=np.uint8)
    chars = table[groups][: (len(data) * 8 + 5) // 6]
    return f"{len(data)}." + chars.tobytes().decode()


def juce_base64_decode(text: str) -> bytes:
    size, body = text.split(".", 1)
    size = int(size)
    lookup = np.zeros(256, dtype=np.uint32)
    for i, c in enumerate(JUCE_B64.encode()):
        lookup[c] = i
    values = lookup[np.frombuffer(body.encode(), dtype=np.uint8)]
    values = np.concatenate([values, np.zeros(-len(values) % 4, dtype=np.uint32)]).reshape(-1, 4)
    words = values[:, 0] | (values[:, 1] << 6) | (values[:, 2] << 12) | (values[:, 3] << 18)
    out = np.stack([(words >> s) & 255 for s in (0, 8, 16)], axis=1).astype(np.uint8).reshape(-1)
    return out.tobytes()[:size]


def raw_state_length(data: bytes) -> int:
    # The processor's own state: magic, version, XML length and text, project length and bytes.
    xml_len = struct.unpack_from("<q", data, 8)[0]
    project_len = struct.unpack_from("<q", data, 16 + xml_len)[0]
    return 24 + xml_len + project_len


def session_file(session: Path, name: str) -> Path:
    return session / f"{name}.ardour"


def lv2_state_file(session: Path, name: str) -> Path:
    text = session_file(session, name).read_text()
    processor = re.search(r'<Processor id="(\d+)"[^>]*type="lv2"', text).group(1)
    state_dir = re.search(r'<lv2 [^>]*state-dir="([^"]+)"', text).group(1)
    return session / "plugins" / processor / state_dir / "state.ttl"


def vst3_chunk(text: str):
    return re.search(r"<chunk>([^<]*)</chunk>", text)


def vst3_preset_entries(blob: bytes):
    list_offset = struct.unpack_from("<q", blob, 40)[0]
    assert blob[list_offset:list_offset + 4] == b"List"
    count = struct.unpack_from("<i", blob, list_offset + 4)[0]
    entries = {}
    for i in range(count):
        at = list_offset + 8 + i * 20
        cid = blob[at:at + 4].decode()
        offset, size = struct.unpack_from("<qq", blob, at + 4)
        entries[cid] = blob[offset:offset + size]
    return blob[:40], entries


def vst3_preset(head: bytes, entries) -> bytes:
    body = b""
    table = []
    for cid, data in entries.items():
        table.append((cid, 48 + len(body), len(data)))
        body += data
    listing = b"List" + struct.pack("<i", len(table))
    for cid, offset, size in table:
        listing += cid.encode() + struct.pack("<qq", offset, size)
    return head + struct.pack("<q", 48 + len(body)) + body + listing


def inject(session: Path, name: str, fmt: str, state_path: Path):
    state = state_path.read_bytes()
    if fmt == "lv2":
        ttl = lv2_state_file(session, name)
        text = ttl.read_text()
        text = re.sub(r'(:StateString> )"[^"]*"', lambda m: m.group(1) + '"' + juce_base64(state) + '"', text)
        ttl.write_text(text)
    else:
        path = session_file(session, name)
        text = path.read_text()
        head, entries = vst3_preset_entries(base64.b64decode(vst3_chunk(text).group(1)))
        # The wrapper's trailer (bypass and program) follows the processor's own state.
        component = entries["Comp"]
        entries["Comp"] = state + component[raw_state_length(component):]
        blob = base64.b64encode(vst3_preset(head, entries)).decode()
        text = text[: vst3_chunk(text).start(1)] + blob + text[vst3_chunk(text).end(1):]
        path.write_text(text)


def state_size(session: Path, name: str, fmt: str) -> int:
    if fmt == "lv2":
        found = re.search(r':StateString> "([^"]*)"', lv2_state_file(session, name).read_text())
        data = juce_base64_decode(found.group(1))
    else:
        _, entries = vst3_preset_entries(base64.b64decode(vst3_chunk(session_file(session, name).read_text()).group(1)))
        data = entries["Comp"]
    return raw_state_length(data)


def read_any(path: Path):
    # sox reads every WAV flavour Ardour writes (float, extensible, BWF); first channel only.
    import subprocess
    rate = int(subprocess.run(["soxi", "-r", str(path)], capture_output=True, text=True, check=True).stdout)
    raw = subprocess.run(["sox", str(path), "-t", "f32", "-e", "floating-point", "-"], capture_output=True,
                         check=True).stdout
    channels = int(subprocess.run(["soxi", "-c", str(path)], capture_output=True, text=True, check=True).stdout)
    return rate, np.frombuffer(raw, dtype=np.float32).astype(np.float64).reshape(-1, channels)[:, 0]


def offset(take: Path, out: Path, start_seconds: float):
    rate, reference = read_any(take)
    out_rate, output = read_any(out)
    assert rate == out_rate, (rate, out_rate)
    n = 1 << int(np.ceil(np.log2(len(reference) + len(output))))
    corr = np.fft.irfft(np.fft.rfft(output, n) * np.conj(np.fft.rfft(reference, n)), n)
    lag = int(np.argmax(corr[: len(output)]))
    peak = corr[lag] / (np.linalg.norm(reference) * np.linalg.norm(output[lag:lag + len(reference)]) + 1e-12)
    expected = int(round(start_seconds * rate))
    print(f"lag_samples {lag} expected {expected} offset_samples {lag - expected} "
          f"correlation {peak:.3f} output_rms {np.sqrt(np.mean(output ** 2)):.4f}")


def dirty(log: Path):
    section = "start"
    counts = {}
    for line in log.read_text().splitlines():
        if line.startswith("mark "):
            section = line[5:]
            counts.setdefault(section, [])
        elif line.startswith("set_dirty"):
            callers = [c.strip() for c in line.split("|")[1:4]]
            counts.setdefault(section, []).append(" < ".join(re.sub(r"\+0x[0-9a-f]+|\[0x[0-9a-f]+\]", "", c) for c in callers))
    for section, calls in counts.items():
        print(f"after mark {section}: set_dirty x{len(calls)}")
        for caller in sorted(set(calls)):
            print(f"    {calls.count(caller)} x {caller}")


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    if command == "inject":
        inject(Path(args[0]), args[1], args[2], Path(args[3]))
    elif command == "statesize":
        print(state_size(Path(args[0]), args[1], args[2]))
    elif command == "offset":
        offset(Path(args[0]), Path(args[1]), float(args[2]))
    elif command == "dirty":
        dirty(Path(args[0]))
