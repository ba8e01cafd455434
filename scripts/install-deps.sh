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
  libseccomp-dev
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

# Another package manager at work (another install, a machine's own daily
# upgrade in its first minutes) holds these; apt would end at once. Its lock
# is fcntl(2)'s, which /proc/locks names with its holder. Read by bash
# alone: python3 may be one of the packages still to come.
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
# "<pid> <lock file>" of a held lock, or nothing.
lock_holder() {
  local file major minor inode key id kind mode rw pid dev rest
  for file in "${apt_locks[@]}"; do
    [ -e "$file" ] || continue
    read -r major minor inode < <(stat -L -c '%Hd %Ld %i' "$file") || continue
    key=$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")
    while read -r id kind mode rw pid dev rest; do
      # A "->" line is a process waiting for the lock, not its holder.
      [ "$kind" != "->" ] && [ "$dev" = "$key" ] && { echo "$pid $file"; return; }
    done </proc/locks
  done
}
holder_words() {
  local pid=$1 name=""
  read -r name <"/proc/$pid/comm" 2>/dev/null || true
  echo "process $pid${name:+ ($name)}"
}
wait_seconds=${VRK_APT_LOCK_WAIT_SECONDS:-600}
wait_for_package_manager() {
  local began=$SECONDS said=0 pid file
  while read -r pid file < <(lock_holder) && [ -n "${pid:-}" ]; do
    if [ "$said" = 0 ]; then
      echo "== The package manager is busy: $(holder_words "$pid") holds $file; waiting for it, up to $wait_seconds s"
      said=1
    fi
    if [ $((SECONDS - began)) -ge "$wait_seconds" ]; then
      echo "ERROR: the package manager is still busy after $wait_seconds s: $(holder_words "$pid") holds $file;" \
        "run this again once it has ended" >&2
      exit 1
    fi
    sleep 1
  done
  [ "$said" = 0 ] || echo "== The package manager is free"
}

# What another package manager is installing now counts once it has ended.
wait_for_package_manager
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Again: one may have begun while the packages were looked at.
  wait_for_package_manager
  # A dpkg run cut short (a power cut, a SIGKILL) leaves its journal in
  # /var/lib/dpkg/updates, and apt refuses to work until it is replayed.
  if [ -n "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ]; then
    echo "== Finishing an interrupted dpkg run (dpkg --configure -a)"
    $SUDO dpkg --configure -a
  fi
  $SUDO apt-get update
  # Another one may take the lock between that look and apt's own: apt
  # waits for it then.
  $SUDO apt-get install -o DPkg::Lock::Timeout="$wait_seconds" -y --no-install-recommends --no-upgrade "${missing[@]}"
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
