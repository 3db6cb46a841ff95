#!/usr/bin/env bash
# Peak memory and time of the host support stand-in's INI writer on a large
# file: by default 26 million two-byte lines (52 MB), the key added in a new
# section at the end. The writer keeps the text and the edited text, so the
# peak should stay near twice the file's size, whatever the number of lines.
# Not a test: never run from CTest or CI. Builds the Release library in
# build/bench-ini. Setting: VEK_INI_LINES (default 26000000).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/bench-ini
lines=${VEK_INI_LINES:-26000000}

echo "== Building libkrsupt in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j8 --target krsupt >"$build.build.log" 2>&1 || { tail -40 "$build.build.log"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Written in blocks, so that the writer process stays small.
python3 -c 'import sys
lines = int(sys.argv[1])
with open(sys.argv[2], "wb") as out:
    while lines > 0:
        block = min(lines, 1 << 20)
        out.write(b"a\n" * block)
        lines -= block' "$lines" "$work/krvekdy32.ini"

python3 - "$build/standins/krsupt/libkrsupt.so.3" "$work/krvekdy32.ini" <<'PY'
import ctypes, os, resource, sys, time
library, ini = sys.argv[1], sys.argv[2]
krsupt = ctypes.CDLL(library)
write = krsupt.HXWriteINIPathFileValue
write.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p,
                  ctypes.c_uint32, ctypes.c_char_p, ctypes.c_int32]
write.restype = ctypes.c_int32
size = os.path.getsize(ini)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.monotonic()
status = write(b"Tavik TLS Capability", b"TLSCapable", 1, b"TRUE", 5, ini.encode(), 1)
elapsed = time.monotonic() - started
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with open(ini, "rb") as f:
    f.seek(-48, os.SEEK_END)
    tail = f.read()
ok = status == 0 and tail.endswith(b"\n\n[Tavik TLS Capability]\nTLSCapable=TRUE\n")
print(f"file {size / 1e6:.1f} MB, {size // 2} lines: status {status}, {elapsed:.2f} s, "
      f"peak resident {before / 1024:.0f} MiB before the call, {after / 1024:.0f} MiB after "
      f"({(after - before) / 1024:.0f} MiB for the write, {(after - before) * 1024 / size:.2f} x the file)")
sys.exit(0 if ok else 1)
PY
