#!/usr/bin/python3
"""Helpers of the host checks (see README.md).

  hostcheck.py inject SESSION_DIR NAME lv2|vst3 STATE   puts a plug-in state into a saved session
  hostcheck.py statesize SESSION_DIR NAME lv2|vst3      bytes of the plug-in state the session holds
  hostcheck.py offset TAKE.wav OUT.wav START_SECONDS    where the take sits in OUT, against START
  hostcheck.py dirty LOG                                set_dirty calls between the marks of LOG
  hostcheck.py preset SESSION_DIR NAME lv2|vst3 STATE LABEL   installs STATE as a user preset
  hostcheck.py pitch TAKE.wav OUT.wav                   median F0 ratio OUT / TAKE over voiced frames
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


def vst3_blob_with_state(session: Path, name: str, state: bytes) -> bytes:
    # The session's VST3 chunk with the processor's own state replaced; the wrapper's trailer
    # (bypass and program) follows that state and stays.
    head, entries = vst3_preset_entries(base64.b64decode(vst3_chunk(session_file(session, name).read_text()).group(1)))
    component = entries["Comp"]
    entries["Comp"] = state + component[raw_state_length(component):]
    return vst3_preset(head, entries)


def inject(session: Path, name: str, fmt: str, state_path: Path):
    state = state_path.read_bytes()
    if fmt == "lv2":
        ttl = lv2_state_file(session, name)
        text = ttl.read_text()
        text = re.sub(r'(:StateString> )"[^"]*"', lambda m: m.group(1) + '"' + juce_base64(state) + '"', text)
        ttl.write_text(text)
    else:
        path = session_file(session, name)
        blob = base64.b64encode(vst3_blob_with_state(session, name, state)).decode()
        text = path.read_text()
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
    # Per step: who called Session::set_dirty() (three frames, library paths cut) and when, in
    # seconds after the step's mark.
    section, since = "start", None
    calls = {}
    for line in log.read_text().splitlines():
        if line.startswith("mark "):
            _, section, at = line.split(" ")
            since = float(at)
            calls.setdefault(section, {})
        elif line.startswith("set_dirty"):
            at = float(line.split(" ")[1])
            frames = [re.sub(r"^.*\(|\+0x[0-9a-f]+\).*$", "", c.strip()) for c in line.split("|")[1:4]]
            key = " < ".join(frames)
            calls.setdefault(section, {}).setdefault(key, []).append(at - since if since else 0.0)
    for section, callers in calls.items():
        if section in ("start", "load", "exported", "bounced"):  # the host's own work
            print(f"after mark {section}: set_dirty x{sum(len(v) for v in callers.values())}")
            continue
        print(f"after mark {section}: set_dirty x{sum(len(v) for v in callers.values())}")
        for key, delays in callers.items():
            print(f"    {len(delays)} x at +{', +'.join(f'{d:.3f}' for d in delays)} s: {key}")


def preset(session: Path, name: str, fmt: str, state_path: Path, label: str):
    # A user preset holding STATE where Ardour looks for one: a .vstpreset (the same blob as the
    # session's chunk) or an LV2 preset bundle (the same state as the session's state.ttl).
    home = Path.home()
    state = state_path.read_bytes()
    if fmt == "vst3":
        folder = home / ".vst3" / "presets" / "Kestrel Forge" / "Vocalith"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{label}.vstpreset").write_bytes(vst3_blob_with_state(session, name, state))
    else:
        bundle = home / ".lv2" / f"{label}.lv2"
        bundle.mkdir(parents=True, exist_ok=True)
        uri = "https://kestrelforge.com/plugins/vocalith"
        (bundle / "manifest.ttl").write_text(
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
            f"<{label}.ttl> a pset:Preset ; lv2:appliesTo <{uri}> ; rdfs:seeAlso <{label}.ttl> .\n")
        (bundle / f"{label}.ttl").write_text(
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
            "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
            f'<> a pset:Preset ; lv2:appliesTo <{uri}> ; rdfs:label "{label}" ;\n'
            f'  state:state [ <{uri}:StateString> "{juce_base64(state)}" ] .\n')


def median_f0(samples, rate):
    # Autocorrelation F0 (70-500 Hz) of 40 ms frames loud enough to be voiced.
    frame, hop = int(0.04 * rate), int(0.01 * rate)
    lo, hi = int(rate / 500), int(rate / 70)
    level = np.sqrt(np.mean(samples ** 2))
    found = []
    for at in range(0, len(samples) - frame, hop):
        x = samples[at:at + frame]
        if np.sqrt(np.mean(x ** 2)) < level:
            continue
        x = x - x.mean()
        ac = np.correlate(x, x, "full")[frame - 1:]
        lag = lo + int(np.argmax(ac[lo:hi]))
        if ac[lag] > 0.5 * ac[0]:
            found.append(rate / lag)
    return float(np.median(found)) if found else float("nan")


def pitch(take: Path, out: Path):
    rate, reference = read_any(take)
    _, output = read_any(out)
    a, b = median_f0(reference, rate), median_f0(output, rate)
    print(f"take_f0 {a:.1f} out_f0 {b:.1f} ratio {b / a:.3f} semitones {12 * np.log2(b / a):+.2f}")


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
    elif command == "preset":
        preset(Path(args[0]), args[1], args[2], Path(args[3]), args[4])
    elif command == "pitch":
        pitch(Path(args[0]), Path(args[1]))
