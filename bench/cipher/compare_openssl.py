#!/usr/bin/env python3
"""Throughput of the file layer's DES modes as a ratio to OpenSSL's.

Runs bench_cipher (the Google Benchmark program beside this script, built with
-DZEQ_BENCH=ON) for its DES-mode reads and writes, and `openssl enc` on the
same 64 MiB of bytes: single DES (-des-ecb) beside mode 2, two-key triple DES
(-des-ede, ECB) beside the two-key mode 3.  The two are run alternately,
round after round, and the best of each is kept.  Each row prints ours /
OpenSSL's throughput, and the same per DES operation: mode 2 and single DES
take one DES operation per 8-byte block, mode 3 two (E_B(E_A(x))), OpenSSL's
two-key triple DES three (E_K1(D_K2(E_K1(x)))).  A ratio of 1.0 is OpenSSL's
speed; 0.5 is half of it.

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
KEY2 = "0102030405060708f1e2d3c4b5a69788"   # two-key triple DES: K1 K2
DES_OPS = {"des-ecb": 1, "des-ede": 3}


def payload():
    # The bytes bench_cipher writes: one 65,528-byte pattern repeated.
    chunk = bytes((i * 131 + 7) & 0xFF for i in range(CHUNK))
    whole = chunk * (FILE_SIZE // CHUNK + 1)
    return whole[:FILE_SIZE]


def openssl_rate(cipher, src, dst, decrypt):
    key = KEY2 if cipher == "des-ede" else KEY
    argv = ["openssl", "enc", "-" + cipher, "-nopad", "-K", key,
            "-provider", "legacy", "-provider", "default", "-in", src, "-out", dst]
    if decrypt:
        argv.append("-d")
    t0 = time.perf_counter()
    subprocess.run(argv, check=True)
    return FILE_SIZE / (time.perf_counter() - t0)


def bench_rates(bench, env):
    out = subprocess.run(
        [bench, "--benchmark_filter=BM_(Write|Read)/mode:[23]/|BM_DesBlocks",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True, env=env).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        rates[b["run_name"]] = b["bytes_per_second"]
    return rates


def keep_best(best, rates):
    for name, rate in rates.items():
        best[name] = max(best.get(name, 0), rate)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bench", help="path of the bench_cipher program")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each, best taken (default 3)")
    args = ap.parse_args()

    ssl = {}
    ours = {}
    with tempfile.TemporaryDirectory(prefix="zeq-bench-") as tmp:
        plain = os.path.join(tmp, "plain.bin")
        enc = os.path.join(tmp, "enc.bin")
        dec = os.path.join(tmp, "dec.bin")
        with open(plain, "wb") as f:
            f.write(payload())
        # Alternately: OpenSSL's four runs, then ours, round after round.
        for _ in range(args.repeat):
            for cipher in ("des-ecb", "des-ede"):
                keep_best(ssl, {(cipher, False): openssl_rate(cipher, plain, enc, False)})
                keep_best(ssl, {(cipher, True): openssl_rate(cipher, enc, dec, True)})
            keep_best(ours, bench_rates(args.bench, dict(os.environ, TMPDIR=tmp)))

    mib = 1 << 20
    for cipher in ("des-ecb", "des-ede"):
        print(f"openssl enc -{cipher:8s} encrypt {ssl[(cipher, False)] / mib:8.1f} MiB/s   "
              f"decrypt {ssl[(cipher, True)] / mib:8.1f} MiB/s")
    # label, our row, its DES operations per block, OpenSSL's peer, decrypting
    rows = [
        ("DES alone (memory)", "BM_DesBlocks", 1, "des-ecb", False),
        ("write mode 2, copying", "BM_Write/mode:2/inplace:0/real_time", 1, "des-ecb", False),
        ("write mode 2, in place", "BM_Write/mode:2/inplace:1/real_time", 1, "des-ecb", False),
        ("read mode 2", "BM_Read/mode:2/real_time", 1, "des-ecb", True),
        ("write mode 3, in place", "BM_Write/mode:3/inplace:1/real_time", 2, "des-ede", False),
        ("read mode 3", "BM_Read/mode:3/real_time", 2, "des-ede", True),
    ]
    print(f"{'':26s} {'ours':>14s}   {'peer':8s} {'ratio':>6s}   {'per DES operation':>18s}")
    for label, name, ops, peer, decrypt in rows:
        rate = ours.get(name)
        if rate is None:
            print(f"{label:26s} (not run)")
            continue
        ref = ssl[(peer, decrypt)]
        per_op = (rate * ops) / (ref * DES_OPS[peer])
        print(f"{label:26s} {rate / mib:8.1f} MiB/s   {peer:8s} {rate / ref:6.2f}   {per_op:18.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
