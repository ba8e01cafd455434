#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again, also
# after a run that was cut short. scripts/run-core.sh lets it end rather
# than cut it short: dpkg stopped halfway leaves packages half configured.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  qtbase5-dev qtdeclarative5-dev libqt5sql5-psql libqt5network5
  protobuf-compiler libprotobuf-dev
  libyaml-cpp-dev
  libquazip1-qt5-dev
  libssl-dev openssl
  libxmlsec1-dev libxmlsec1-openssl libxml2-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  postgresql-15 postgresql-client-15 libpq-dev
  nginx-light libnginx-mod-http-ndk libnginx-mod-http-lua libnginx-mod-http-headers-more-filter
  p7zip-full zip unzip wrk
  clang libclang-rt-14-dev lld
  libspdlog-dev
  curl procps python3 btrfs-progs
  rsyslog
  python3-diff-match-patch
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # A dpkg run cut short (a power cut, a SIGKILL) leaves its journal in
  # /var/lib/dpkg/updates, and apt refuses to work until it is replayed.
  if [ -n "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ]; then
    echo "== Finishing an interrupted dpkg run (dpkg --configure -a)"
    $SUDO dpkg --configure -a
  fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"
fi

# The Debian packages start a default cluster and nginx; the project starts its own servers.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
  # Only when this run brought it in: a syslog daemon already there may be the system's own.
  case " ${missing[*]} " in
    *" rsyslog "*) systemctl disable --now rsyslog >/dev/null 2>&1 || true ;;
  esac
fi
exit 0
