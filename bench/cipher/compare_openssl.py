#!/usr/bin/env python3
"""Throughput of the file layer's DES modes as a ratio to OpenSSL's single DES.

Runs bench_cipher (the Google Benchmark program beside this script, built with
-DZEQ_BENCH=ON) for its DES-mode reads and writes, then `openssl enc -des-ecb`
on the same 64 MiB of bytes, and prints ours / OpenSSL's for each.  A ratio of
1.0 is OpenSSL's speed; 0.5 is half of it.

    compare_openssl.py BENCH_CIPHER [--repeat N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

FILE_SIZE = 64 << 20
CHUNK = 65528
KEY = "0102030405060708"


def payload():
    # The bytes bench_cipher writes: one 65,528-byte pattern repeated.
    chunk = bytes((i * 131 + 7) & 0xFF for i in range(CHUNK))
    whole = chunk * (FILE_SIZE // CHUNK + 1)
    return whole[:FILE_SIZE]


def openssl_rate(src, dst, decrypt, repeat):
    argv = ["openssl", "enc", "-des-ecb", "-nopad", "-K", KEY,
            "-provider", "legacy", "-provider", "default", "-in", src, "-out", dst]
    if decrypt:
        argv.append("-d")
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(argv, check=True)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return FILE_SIZE / best


def bench_rates(bench, repeat, env):
    out = subprocess.run(
        [bench, "--benchmark_filter=BM_(Write|Read)/mode:[23]/|BM_DesBlocks",
         "--benchmark_format=json", f"--benchmark_repetitions={repeat}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True, env=env).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") not in (None, "max", "mean"):
            continue
        name = b["run_name"]
        rates[name] = max(rates.get(name, 0), b["bytes_per_second"])
    return rates


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bench", help="path of the bench_cipher program")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each, best taken (default 3)")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="zeq-bench-") as tmp:
        plain = os.path.join(tmp, "plain.bin")
        enc = os.path.join(tmp, "enc.bin")
        dec = os.path.join(tmp, "dec.bin")
        with open(plain, "wb") as f:
            f.write(payload())
        ssl_enc = openssl_rate(plain, enc, False, args.repeat)
        ssl_dec = openssl_rate(enc, dec, True, args.repeat)
        ours = bench_rates(args.bench, args.repeat, dict(os.environ, TMPDIR=tmp))

    mib = 1 << 20
    print(f"openssl enc -des-ecb   encrypt {ssl_enc / mib:8.1f} MiB/s   decrypt {ssl_dec / mib:8.1f} MiB/s")
    rows = [
        ("DES alone (memory)", "BM_DesBlocks", ssl_enc),
        ("write mode 2, copying", "BM_Write/mode:2/inplace:0/real_time", ssl_enc),
        ("write mode 2, in place", "BM_Write/mode:2/inplace:1/real_time", ssl_enc),
        ("read mode 2", "BM_Read/mode:2/real_time", ssl_dec),
        ("write mode 3, in place", "BM_Write/mode:3/inplace:1/real_time", ssl_enc),
        ("read mode 3", "BM_Read/mode:3/real_time", ssl_dec),
    ]
    for label, name, ref in rows:
        rate = ours.get(name)
        if rate is None:
            print(f"{label:26s} (not run)")
            continue
        print(f"{label:26s} {rate / mib:8.1f} MiB/s   ratio to OpenSSL {rate / ref:5.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
