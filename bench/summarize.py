#!/usr/bin/env python3
"""The targets of the benchmarks, met or missed, from run-benchmarks.sh's
records.

    summarize.py [--smoke] RESULTS_JSONL BREAKDOWN_TXT STAGE_BENCHMARK_JSON COMMANDS

With --smoke (a handful of runs each, as CI makes them) the figures are
printed but no target is judged: so few runs say nothing either way.
"""

import json
import statistics
import sys

# Stages of a run that are neither key generation nor IPMI round trips.
LOCAL_STAGES = ["confine", "register", "certificate", "bundle_write", "bundle_read", "text", "ini"]
WARM_STAGES = ["BM_x509CreateCertificate", "BM_PKCS12Create", "BM_ExtractFromPKCS12",
               "BM_ConvertCertificateToBuffer", "BM_UpdateConfigToPersistentStore"]


SMOKE_RUN = "--smoke" in sys.argv[1:]


def verdict(ok):
    if SMOKE_RUN:
        return "not judged in a smoke run"
    return "met" if ok else "MISSED"


def main():
    arguments = [argument for argument in sys.argv[1:] if argument != "--smoke"]
    results_path, breakdown_path, stages_path, commands = arguments[:4]
    commands = int(commands)
    results = {}
    for line in open(results_path, encoding="utf-8"):
        entry = json.loads(line)
        results[(entry["title"].split(".")[0], entry["name"])] = entry

    def median(section, name):
        return results[(section, name)]["median_ms"]

    print("== Summary (medians)")
    tool, peer = median("1", "vekcertprov"), median("1", "openssl+ipmitool")
    print(f"1. whole run: vekcertprov {tool:.1f} ms, openssl+ipmitool {peer:.1f} ms, "
          f"ratio {tool / peer:.3f} (target <= 0.8): {verdict(tool / peer <= 0.8)}")

    upload, bare = median("2", "tool-upload"), median("2", "bare-libfreeipmi")
    exec_ = median("2", "ipmitool-exec")
    per_chunk = median("2b", "ipmitool-per-chunk")
    print(f"2. upload of {commands} commands, whole process: tool {upload:.2f} ms, bare libfreeipmi "
          f"{bare:.2f} ms, ipmitool exec {exec_:.2f} ms, ipmitool per chunk {per_chunk:.0f} ms")
    print(f"   tool / bare {upload / bare:.3f} (target <= 1.2): {verdict(upload / bare <= 1.2)}; "
          f"tool / ipmitool exec {upload / exec_:.3f} (target <= 0.25): {verdict(upload / exec_ <= 0.25)}")
    print(f"   per command, whole / {commands}: tool {upload / commands:.3f}, bare {bare / commands:.3f}, "
          f"ipmitool exec {exec_ / commands:.3f}, ipmitool per chunk {per_chunk / commands:.1f} ms")
    marginal = {}
    for name in ("tool-upload", "bare-libfreeipmi", "ipmitool-exec"):
        marginal[name] = (median("2", name) - median("2", name + "-1cmd")) / (commands - 1)
    print("   per command beyond the first (session open and process excluded): " +
          ", ".join(f"{name} {value:.3f} ms" for name, value in marginal.items()))

    rows = []
    for line in open(breakdown_path, encoding="utf-8"):
        fields = dict(item.split("=") for item in line.split())
        rows.append({key: float(value) for key, value in fields.items()})
    stage_names = [key for key in rows[0] if not key.startswith("hwm_") and key != "start"]
    print(f"3. one run, cold, median of {len(rows)} fresh processes (ms): " +
          ", ".join(f"{name} {statistics.median(row[name] for row in rows):.3f}" for name in stage_names))
    local = statistics.median(sum(row[name] for name in LOCAL_STAGES) for row in rows)
    start = median("3c", "vekcertprov-no-mode")
    spawn = median("3c", "true")
    print(f"   the stages beyond key generation and IPMI together: {local:.2f} ms (target < 15): "
          f"{verdict(local < 15)}")
    print(f"   (not a stage: process start and exit {start:.2f} ms, a bare `true` {spawn:.2f} ms here; "
          f"with it {local + start:.2f} ms)")
    stages = json.load(open(stages_path, encoding="utf-8"))
    warm = {}
    warm_keys = []  # one key per repetition
    for benchmark in stages["benchmarks"]:
        name = benchmark["name"].split("/")[0]
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[benchmark["time_unit"]]
        if benchmark.get("run_type") != "iteration":
            continue
        if name == "BM_RSACreateKey":
            warm_keys.append(benchmark["real_time"] * scale)
        else:
            warm[name] = benchmark["real_time"] * scale
    if warm_keys:
        warm["BM_RSACreateKey"] = statistics.median(warm_keys)
    if all(name in warm for name in WARM_STAGES):
        print(f"   warm (Google Benchmark): key {warm.get('BM_RSACreateKey', float('nan')):.1f} ms median; "
              f"the other stages together {sum(warm[name] for name in WARM_STAGES):.2f} ms")

    # Key generation is the same OpenSSL code on both sides; what else each spends.
    keys = [row["rsa_key"] for row in rows] + warm_keys
    key = statistics.median(keys)
    tool_rest = statistics.median(sum(value for name, value in row.items()
                                      if not name.startswith("hwm_") and name not in ("start", "rsa_key"))
                                  for row in rows) + start
    peer_rest = median("1b", "openssl+ipmitool-fixed-key")
    print(f"1. (again) besides key generation: tool {tool_rest:.1f} ms (3b stages + 3c start), peers "
          f"{peer_rest:.1f} ms (1b); with the median of {len(keys)} keys, {key:.0f} ms, on both sides the "
          f"expected ratio is "
          f"{(key + tool_rest) / (key + peer_rest):.3f}; 0.8 would need the tool's share at most "
          f"{0.8 * (key + peer_rest) - key:.1f} ms, or a key median of at most "
          f"{(0.8 * peer_rest - tool_rest) / 0.2:.0f} ms; a tool costing nothing besides the key "
          f"would reach {key / (key + peer_rest):.3f}")

    confined, unconfined = median("5", "confined"), median("5", "unconfined")
    confine = statistics.median(row["confine"] for row in rows)
    print(f"5. whole run confined {confined:.1f} ms, with confinement turned off {unconfined:.1f} ms, "
          f"ratio {confined / unconfined:.3f} (target <= 1.02): {verdict(confined / unconfined <= 1.02)}; "
          f"confining itself, cold (3b): {confine:.3f} ms")
    short, short_off = median("5b", "confined"), median("5b", "unconfined")
    print(f"   without key generation (unsupported controller): confined {short:.2f} ms, turned off "
          f"{short_off:.2f} ms, ratio {short / short_off:.3f}")

    tool_peak = results[("4", "vekcertprov")]["peak_kib_median"]
    req_peak = results[("4", "openssl-req")]["peak_kib_median"]
    print(f"4. peak resident size: vekcertprov {tool_peak / 1024:.1f} MiB, openssl req "
          f"{req_peak / 1024:.1f} MiB (target: no more): {verdict(tool_peak <= req_peak)}")


if __name__ == "__main__":
    main()
