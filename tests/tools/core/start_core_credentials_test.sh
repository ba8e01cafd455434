#!/usr/bin/env bash
# scripts/start-core.sh on an installation whose demo-credentials (the
# administrator's password, the API key and the database password) is not
# its owner's alone: open to the group or to others (a slip such as 0644),
# another account's file, or a link to a private copy. Each run refuses it
# before the core is started, with exit code 1 and one line naming the file
# and why, and leaves it as it was (mode, owner, contents): a chmod would
# not take back what another account read. The file at 0600 is taken, and
# the run goes on to its port step. No server is started.
#
#   bash tests/tools/core/start_core_credentials_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
. "$here/tests/support/product_guard.sh"
[ "$(id -u)" -eq 0 ] || test_skip "another account's file needs root"
product_test_begin "${1:-}"
product_test_usual

# The run ended by itself (rc set), or is held at the port step (rc empty).
end_or_held() {
  local deadline=$(( $(date +%s) + 600 ))
  until grep -q "^(test hook) held at port$" "$out"; do
    runs || { wait_end; return 0; }
    [ "$(date +%s)" -lt "$deadline" ] || fail "$case: 600 s passed before it ended or was held"
    sleep 0.1
  done
  rc=""
}

case="the layout"
start_core_run port
wait_line "^(test hook) held at port$"
kill -TERM %%
wait_end
[ "$rc" -eq 0 ] || fail "$case: the run ended with $rc"
file="$inst/demo-credentials"
[ "$(stat -c %a "$file")" = 600 ] || fail "$case: laid out with mode $(stat -c %a "$file")"
cp -p "$file" "$work/credentials.kept"

# name | what is put at the file's name | the reason the line gives ("" for taken)
rows=(
  "mode 0644|chmod 644|other accounts may open it (mode 0644)"
  "mode 0640|chmod 640|other accounts may open it (mode 0640)"
  "mode 0604|chmod 604|other accounts may open it (mode 0604)"
  "mode 0660|chmod 660|other accounts may change it (mode 0660)"
  "nobody's, mode 0600|chown nobody|it belongs to the account nobody, not to this run's"
  "a link to a private copy|link|it is a symbolic link"
  "mode 0600|chmod 600|"
)
for row in "${rows[@]}"; do
  IFS='|' read -r case change why <<<"$row"
  cp -p "$work/credentials.kept" "$file"
  if [ "$change" = link ]; then
    cp -p "$work/credentials.kept" "$inst/credentials.copy"
    rm "$file"
    ln -s credentials.copy "$file"
  else
    $change "$file"
  fi
  before=$(stat -c '%F %a %U' "$file"; sha256sum <"$file")
  start_core_run port
  end_or_held
  after=$(stat -c '%F %a %U' "$file"; sha256sum <"$file")
  [ "$after" = "$before" ] || fail "$case: the file was changed: $before -> $after"
  grep -q "^== Starting" "$out" && fail "$case: the core was started"
  if [ -z "$why" ]; then
    [ -z "$rc" ] || fail "$case: the run ended with $rc before its port step"
    kill -TERM %%
    wait_end
    [ "$rc" -eq 0 ] || fail "$case: the stop ended the run with $rc"
    echo "$case: taken"
  else
    [ -n "$rc" ] || fail "$case: not refused; the run went on to its port step"
    [ "$rc" -eq 1 ] || fail "$case: the run ended with $rc"
    expected="$file holds the administrator's password, the API key and the database password, but $why; it is refused, not used or changed: another account may have read them. Make it its owner's alone (chmod 600 $file) once you know none did, or lay out a new installation with new ones (another --dir), then start again"
    grep -qxF -- "$expected" "$out" || fail "$case: no line naming the file and why"
    grep -q "Traceback" "$out" && fail "$case: a traceback was printed"
    echo "$case: refused"
  fi
  rm -f "$file" "$inst/credentials.copy"
done
[ -z "$(product_folder_processes "$work")" ] || fail "left running: $(product_folder_processes "$work")"
echo "PASSED after ${SECONDS} s"
