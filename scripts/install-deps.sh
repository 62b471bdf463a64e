#!/usr/bin/env bash
# Installs every Debian package that the build, the demonstration and the
# tests need.  Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev ccache
  # guardrails: formatting and static checks
  clang-format clang-tidy
  # oracles and peers used by the tests
  python3 python3-cryptography openssl zlib1g-dev
  # time-zone database: local time and DST offsets (tests use Europe/Prague)
  tzdata
  # implode-format peers for the dictionary codec tests
  dynamite libstorm-dev
  # code-page peers (Kamenicky, Czech KOI8) for the code-page tests
  recode
  # serial-line and TCP peers for the line tests (pty pairs, listeners)
  socat
  # TCP service names (/etc/services) for the service-name look-ups
  netbase
  # class-1 fax modem emulator behind the test harness
  libspandsp-dev libtiff-dev
  # ZMODEM peer (sz/rz) for the ZMODEM engine tests
  lrzsz
  # POP3, SMTP and SOCKS 4 peers for the Internet mail client tests
  dovecot-pop3d python3-aiosmtpd dante-server
  # SMTP sender beside which the send benchmark runs
  msmtp
  # SMS transfer-unit oracle (GSM 03.40 encode/decode) for the SMS tests
  python3-gammu
  # the sign-in program's windows (Qt 6 Widgets, Qt Test) and its tests run offscreen
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # per-user protection of stored secrets (AES-GCM)
  libssl-dev
  # fax page peers: G3 pages made and decoded (netpbm), TIFF fax files (libtiff
  # tools), an independent class-1 fax program (efax)
  netpbm libtiff-tools efax
  # voice peers: tones made by sox, the modems' ADPCM forms by the pvf tools
  # (the voice tests, and the caller of the demonstration's answering machine)
  sox mgetty-pvftools
  # split messages (message/partial) made by mpack; fetchmail beside the
  # receive benchmark
  mpack fetchmail
  # the sign-in program's screenshots under a virtual X server with a tray host
  xvfb trayer
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The package manager's output goes to a log; one line of progress here, and
# the log's tail if something fails.
log=${ZEQ_INSTALL_LOG:-${TMPDIR:-/tmp}/zeq-install.log}
if [ ${#missing[@]} -eq 0 ]; then
  echo "install: all ${#packages[@]} packages present"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
echo "install: ${#missing[@]} of ${#packages[@]} packages missing; installing (log: $log)"
if ! { $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq &&
       $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "install: failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
echo "install: done"
