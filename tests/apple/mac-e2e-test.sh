#!/bin/bash
# A dry run of scripts/mac-e2e here, against stand-ins for the Mac's tools (mac-e2e-fake-tool
# under each tool's name, first on PATH): the order of its steps and calls, its verdicts and exit
# code when everything passes, when a step fails, and when a tool hangs past its bound. Then the
# script must pass shellcheck and use nothing macOS's bash 3.2 lacks.
# Usage: mac-e2e-test.sh REPO
set -u
repo=$1
script=$repo/scripts/mac-e2e
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

bin=$tmp/bin
mkdir -p "$bin"
for tool in uname cmake codesign security ditto log ping6 ifconfig netstat xcodebuild ninja; do
  cp "$here/mac-e2e-fake-tool" "$bin/$tool"
done
identities='  1) 0123456789ABCDEF0123456789ABCDEF01234567 "Apple Development: Some One (ABCDE12345)"
  2) 89ABCDEF0123456789ABCDEF0123456789ABCDEF "Developer ID Application: Some One (ZYXWV98765)"'
all_steps="preflight build signature copy install companion start status interface route ping log
stop stopped companion-exit"

# dry_run NAME [VAR=VALUE...] -- ARGS...: runs the script in a directory of its own; sets dir,
# rc, elapsed.
dry_run() {
  local name=$1 settings=()
  shift
  while [ "$1" != -- ]; do
    settings+=("$1")
    shift
  done
  shift
  dir=$tmp/$name
  mkdir -p "$dir/state"
  local started=$SECONDS
  # Bounded here too, so that a script that waits for ever fails this test rather than hangs it.
  timeout 120 env FAKE_LOG="$dir/calls" FAKE_STATE="$dir/state" FAKE_IDENTITIES="$identities" \
    MAC_E2E_TIMEOUT=10 MAC_E2E_APPROVAL_TIMEOUT=10 MAC_E2E_BUILD_TIMEOUT=10 \
    PATH="$bin:$PATH" "${settings[@]}" \
    "$script" --build-dir "$dir/build" --applications "$dir/Applications" "$@" \
    >"$dir/out" 2>&1
  rc=$?
  elapsed=$((SECONDS - started))
  touch "$dir/calls"
}

# The verdicts printed, "VERDICT step" one a line, against the expected list.
expect_verdicts() {
  local name=$1 expected actual
  shift
  expected=$(printf '%s\n' "$@")
  actual=$(sed -n 's/^\(PASS\|FAIL\|SKIP\) \+\([a-z-]\+\).*/\1 \2/p' "$dir/out")
  if [ "$actual" != "$expected" ]; then
    fail "$name: verdicts:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"$'\n'"$(cat "$dir/out")"
  fi
}

# Every step but those given as "VERDICT step" passes.
verdicts_with() {
  local step verdict given lines=()
  for step in $all_steps; do
    verdict="PASS $step"
    for given in "$@"; do
      [ "${given#* }" = "$step" ] && verdict=$given
    done
    lines+=("$verdict")
  done
  printf '%s\n' "${lines[@]}"
}

expect() {  # expect NAME CONDITION-DESCRIPTION COMMAND...
  local name=$1 what=$2
  shift 2
  "$@" || fail "$name: $what"$'\n'"$(cat "$dir/out")"
}
has_line() { grep -qxF -- "$2" "$1"; }
has_text() { grep -qF -- "$2" "$1"; }
lacks_text() { ! grep -qF -- "$2" "$1"; }
ended() {  # the hung tool's process is gone
  local pid
  pid=$(cat "$dir/state/hung-$1.pid" 2>/dev/null) || return 1
  ! kill -0 "$pid" 2>/dev/null
}

# The whole way, for each packaging: the build's settings, the app's commands in order, the
# checks' calls, and the one PASS.
for packaging in system-extension app-extension; do
  name=pass-$packaging
  extra=()
  [ $packaging = app-extension ] && extra=(--profile ext.provisionprofile --app-profile app.pp)
  dry_run "$name" -- --team ABCDE12345 --packaging $packaging "${extra[@]}"
  expect "$name" "exit 0, not $rc" [ "$rc" -eq 0 ]
  mapfile -t verdicts < <(verdicts_with)
  expect_verdicts "$name" "${verdicts[@]}"
  expect "$name" "final line" has_line "$dir/out" "PASS: 15 steps passed"
  configure=$(grep '^cmake-configure ' "$dir/calls")
  # Ninja signs with the certificate found; Xcode's automatic signing with its kind.
  signer="Apple Development: Some One (ABCDE12345)"
  [ $packaging = system-extension ] && signer="Apple Development"
  for setting in "-DTUNNEL_EXTENSION_PACKAGING=$packaging" -DTUNNEL_DEVELOPMENT_TEAM=ABCDE12345 \
    "-DTUNNEL_CODE_SIGN_IDENTITY=$signer" -DTUNNEL_BUNDLE_ID=org.example.packettunnel.provider \
    -DTUNNEL_APP_BUNDLE_ID=org.example.packettunnel; do
    expect "$name" "configured with $setting" grep -qF -- " $setting " <<<"$configure "
  done
  if [ $packaging = app-extension ]; then
    expect "$name" "Ninja with the profiles" grep -qF -- \
      "-G Ninja" <<<"$configure"
    expect "$name" "the profile" grep -qF -- \
      "-DTUNNEL_PROVISIONING_PROFILE=ext.provisionprofile" <<<"$configure"
  else
    expect "$name" "Xcode without profiles" grep -qF -- "-G Xcode" <<<"$configure"
    expect "$name" "approval explained" has_text "$dir/out" "approve the system extension"
  fi
  app_calls=$(sed -n 's/^app-//p' "$dir/calls")
  expect "$name" "the app's commands in order: $app_calls" [ "$app_calls" = "install install
start start --address fd00::2 --prefix-length 64 --mtu 1400 --port 5555
status status
stop stop
status status" ]
  expect "$name" "ping through the tunnel" has_line "$dir/calls" "ping6 -c 3 fd00::1"
  expect "$name" "the provider's log" grep -qF -- \
    "--predicate subsystem == \"org.example.packettunnel.provider\"" "$dir/calls"
  expect "$name" "installed" [ -x "$dir/Applications/PacketTunnel.app/Contents/MacOS/PacketTunnel" ]
  expect "$name" "companion summary" has_text "$dir/out" \
    "companion-exit: 3 echo requests answered"
done

# A failing step fails the run; those after it that do not need it still run, those that do are
# skipped, and the tunnel is stopped all the same.
while IFS='|' read -r name setting first verdicts; do
  # shellcheck disable=SC2086
  dry_run "$name" $setting -- --team ABCDE12345 --packaging system-extension
  expect "$name" "exit 1, not $rc" [ "$rc" -eq 1 ]
  IFS=, read -r -a changed <<<"$verdicts"
  mapfile -t expected < <(verdicts_with "${changed[@]}")
  expect_verdicts "$name" "${expected[@]}"
  expect "$name" "names the first failure" grep -q "^FAIL: .* the first: $first " "$dir/out"
done <<'EOF'
ping|FAKE_FAIL=ping6|ping|FAIL ping
start|FAKE_FAIL=app-start|start|FAIL start,SKIP status,SKIP interface,SKIP route,SKIP ping,SKIP log
prefix|FAKE_PREFIX=48|interface|FAIL interface,SKIP route
build|FAKE_FAIL=cmake-build|build|FAIL build,SKIP signature,SKIP copy,SKIP install,SKIP companion,SKIP start,SKIP status,SKIP interface,SKIP route,SKIP ping,SKIP log,SKIP stop,SKIP stopped,SKIP companion-exit
identity|FAKE_IDENTITIES=|preflight|FAIL preflight,SKIP build,SKIP signature,SKIP copy,SKIP install,SKIP companion,SKIP start,SKIP status,SKIP interface,SKIP route,SKIP ping,SKIP log,SKIP stop,SKIP stopped,SKIP companion-exit
EOF
expect identity "nothing built without an identity" lacks_text "$dir/calls" cmake

# A tool that never returns is cut off at its bound, and the run goes on.
dry_run log-hangs FAKE_HANG=log MAC_E2E_TIMEOUT=2 -- --team ABCDE12345
expect log-hangs "exit 1, not $rc" [ "$rc" -eq 1 ]
mapfile -t expected < <(verdicts_with "FAIL log")
expect_verdicts log-hangs "${expected[@]}"
expect log-hangs "says why" has_text "$dir/out" "FAIL log: log show: no outcome within 2 s"
expect log-hangs "the hung tool is ended" ended log
expect log-hangs "bounded: took $elapsed s" [ "$elapsed" -lt 30 ]

# Waiting for the user's approval is bounded too; nothing starts after it.
dry_run install-hangs FAKE_HANG=app-install MAC_E2E_APPROVAL_TIMEOUT=2 -- --team ABCDE12345 \
  --packaging system-extension
expect install-hangs "exit 1, not $rc" [ "$rc" -eq 1 ]
mapfile -t expected < <(verdicts_with "FAIL install" "SKIP companion" "SKIP start" \
  "SKIP status" "SKIP interface" "SKIP route" "SKIP ping" "SKIP log" "SKIP stop" "SKIP stopped" \
  "SKIP companion-exit")
expect_verdicts install-hangs "${expected[@]}"
expect install-hangs "the hung install is ended" ended app-install
expect install-hangs "no start" lacks_text "$dir/calls" "app-start"
expect install-hangs "bounded: took $elapsed s" [ "$elapsed" -lt 30 ]

# Refused before anything runs.
for arguments in "" "--team abcde12345" "--team ABCDE12345 --packaging plug-in" \
  "--team ABCDE12345 --port five" "--team ABCDE12345 --profile only-one"; do
  # shellcheck disable=SC2086
  dry_run usage -- $arguments
  expect "usage '$arguments'" "exit 2, not $rc" [ "$rc" -eq 2 ]
  expect "usage '$arguments'" "nothing run" [ ! -s "$dir/calls" ]
  expect "usage '$arguments'" "nothing written" [ ! -e "$dir/build" ]
  rm -rf "$dir"
done

# --uninstall: the app's own uninstall, then the app is removed; a refusal fails the run.
for failing in "" app-uninstall; do
  name=uninstall${failing:+-refused}
  mkdir -p "$tmp/$name/Applications/PacketTunnel.app/Contents/MacOS"
  cp "$here/mac-e2e-fake-tool" "$tmp/$name/Applications/PacketTunnel.app/Contents/MacOS/PacketTunnel"
  dry_run "$name" FAKE_FAIL="$failing" -- --uninstall
  expect "$name" "the app's uninstall" has_line "$dir/calls" "app-uninstall uninstall"
  expect "$name" "the app is removed" [ ! -e "$dir/Applications/PacketTunnel.app" ]
  if [ -z "$failing" ]; then
    expect "$name" "exit 0, not $rc" [ "$rc" -eq 0 ]
    expect_verdicts "$name" "PASS uninstall" "PASS remove"
  else
    expect "$name" "exit 1, not $rc" [ "$rc" -eq 1 ]
    expect_verdicts "$name" "FAIL uninstall" "PASS remove"
  fi
done

# The script as shellcheck sees it, and nothing macOS's bash 3.2 or its tools lack.
if ! command -v shellcheck >/dev/null; then
  fail "shellcheck is not installed"
else
  shellcheck "$script" || fail "shellcheck scripts/mac-e2e"
  shellcheck "$0" "$here/mac-e2e-fake-tool" || fail "shellcheck on the dry run's own scripts"
fi
if grep -vE '^ *#' "$script" |
  grep -nE 'declare -A|local -A|mapfile|readarray|\$\{[A-Za-z_]+(,,|\^\^)|wait -n|&>>|\|&|(^|[;&|(]|then|do) *timeout '
then
  fail "scripts/mac-e2e uses what macOS's bash 3.2 or its tools lack (above)"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "mac-e2e dry run: all checks passed"
