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
for tool in uname sw_vers cmake codesign security openssl system_profiler ditto log ping6 \
  ifconfig route xcodebuild ninja pluginkit systemextensionsctl plutil xcrun PlistBuddy lipo otool nm; do
  cp "$here/mac-e2e-fake-tool" "$bin/$tool"
done
# SHA1|NAME|OU: a development certificate carries the member's own identifier in brackets, and
# its team only in the subject's OU.
identities='0123456789ABCDEF0123456789ABCDEF01234567|Apple Development: Some One (QWERT12345)|ABCDE12345
89ABCDEF0123456789ABCDEF0123456789ABCDEF|Developer ID Application: Some One (ZYXWV98765)|ZYXWV98765'
all_steps="preflight build signature copy install registration companion start status interface
route ping log stop stopped companion-exit"
profiles=$tmp/profiles
mkdir -p "$profiles"
touch "$profiles/ext.provisionprofile" "$profiles/app.provisionprofile"
ids=(--bundle-id com.example.app.tunnel)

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
    MAC_E2E_TIMEOUT=10 MAC_E2E_START_TIMEOUT=10 MAC_E2E_APPROVAL_TIMEOUT=10 \
    MAC_E2E_BUILD_TIMEOUT=10 \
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
  [ $packaging = app-extension ] &&
    extra=(--profile "$profiles/ext.provisionprofile" --app-profile "$profiles/app.provisionprofile")
  dry_run "$name" -- --team ABCDE12345 "${ids[@]}" --packaging $packaging "${extra[@]}"
  expect "$name" "exit 0, not $rc" [ "$rc" -eq 0 ]
  mapfile -t verdicts < <(verdicts_with)
  expect_verdicts "$name" "${verdicts[@]}"
  expect "$name" "final line" has_line "$dir/out" "PASS: 16 steps passed"
  configure=$(grep '^cmake-configure ' "$dir/calls")
  # Ninja signs with the certificate found, by its SHA-1 (two certificates may share its name);
  # Xcode's automatic signing with its kind.
  signer=0123456789ABCDEF0123456789ABCDEF01234567
  [ $packaging = system-extension ] && signer="Apple Development"
  for setting in "-DTUNNEL_EXTENSION_PACKAGING=$packaging" -DTUNNEL_DEVELOPMENT_TEAM=ABCDE12345 \
    "-DTUNNEL_CODE_SIGN_IDENTITY=$signer" -DTUNNEL_BUNDLE_ID=com.example.app.tunnel \
    -DTUNNEL_APP_BUNDLE_ID=com.example.app -DTUNNEL_DISTRIBUTION=development; do
    expect "$name" "configured with $setting" grep -qF -- " $setting " <<<"$configure "
  done
  expect "$name" "a bundle version of its own" grep -qE -- " -DTUNNEL_BUNDLE_VERSION=[0-9]+ " \
    <<<"$configure "
  if [ $packaging = app-extension ]; then
    expect "$name" "Ninja with the profiles" grep -qF -- "-G Ninja" <<<"$configure"
    expect "$name" "the profile" grep -qF -- \
      "-DTUNNEL_PROVISIONING_PROFILE=$profiles/ext.provisionprofile" <<<"$configure"
    appex=$dir/Applications/PacketTunnel.app/Contents/PlugIns/PacketTunnel.appex
    expect "$name" "the build folder's copy unregistered" has_line "$dir/calls" \
      "pluginkit -r $dir/build/app/Release/PacketTunnel.app/Contents/PlugIns/PacketTunnel.appex"
    expect "$name" "the copy in Applications registered" has_line "$dir/calls" "pluginkit -a $appex"
    expect "$name" "the copy in Applications judged" grep -qF \
      "PASS registration: $appex (0.1.0), the copy in use" "$dir/out"
    expect "$name" "every copy listed" has_line "$dir/calls" \
      "pluginkit -m -D -v -i com.example.app.tunnel"
  else
    expect "$name" "Xcode without profiles" grep -qF -- "-G Xcode" <<<"$configure"
    expect "$name" "Xcode may add this Mac to the team's devices" grep -qE -- \
      "^cmake-build .* -allowProvisioningUpdates -allowProvisioningDeviceRegistration$" "$dir/calls"
    expect "$name" "approval explained" has_text "$dir/out" "approve the system extension"
    expect "$name" "approval on macOS 15" has_text "$dir/out" "Login Items & Extensions"
    expect "$name" "the active extensions listed" has_line "$dir/calls" "systemextensionsctl list"
    expect "$name" "the version just built is the active one" grep -qE \
      '^PASS registration: com.example.app.tunnel \(0.1.0/[0-9]+\) \[activated enabled\]' "$dir/out"
  fi
  app_calls=$(sed -n 's/^app-//p' "$dir/calls")
  expect "$name" "the app's commands in order: $app_calls" [ "$app_calls" = "status status
install install
start start --address fd00::2 --prefix-length 64 --mtu 1400 --port 5555
status status
stop stop
status status" ]
  expect "$name" "the route asked for" has_line "$dir/calls" "route -n get -inet6 fd00::1"
  expect "$name" "ping through the tunnel" has_line "$dir/calls" "ping6 -c 3 fd00::1"
  expect "$name" "the provider's log" grep -qF -- \
    "--predicate subsystem == \"com.example.app.tunnel\"" "$dir/calls"
  # The stand-in prints log show's default style, which is what the script asks for.
  expect "$name" "the log in its default style" lacks_text "$dir/calls" "--style"
  expect "$name" "the log since this run's start" grep -qE -- \
    "^log show --start [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} --info " "$dir/calls"
  expect "$name" "installed" [ -x "$dir/Applications/PacketTunnel.app/Contents/MacOS/PacketTunnel" ]
  extension=PacketTunnel.appex check=check-appex.sh
  [ $packaging = system-extension ] &&
    extension=com.example.app.tunnel.systemextension check=check-sysex.sh
  expect "$name" "the installed copy checked, its extension by $check" has_line "$dir/out" \
    "PASS copy: $dir/Applications/PacketTunnel.app: PacketTunnel.app ($packaging): all checks passed; $extension: all checks passed"
  expect "$name" "the installed extension's entry point read" grep -qE -- \
    "^otool -arch x86_64 -l $dir/Applications/PacketTunnel.app/Contents/.*/$extension/Contents/MacOS/" \
    "$dir/calls"
  expect "$name" "signature verified" grep -qE \
    '^PASS signature: .*PacketTunnel.app: satisfies its Designated Requirement; TeamIdentifier=ABCDE12345$' \
    "$dir/out"
  expect "$name" "companion summary" has_text "$dir/out" \
    "companion-exit: tunnel-echo: 3 echo requests answered"
done
# The stand-in tunnel-echo writes what the real one does: its lines' prefix and its summary.
for text in '"tunnel-echo: " +' '" echo requests answered, "' '"listening on 127.0.0.1:"'; do
  expect tunnel-echo "companion/main.cpp writes $text" grep -qF -- "$text" \
    "$repo/companion/main.cpp"
done

# A failing step fails the run; those after it that do not need it still run, those that do are
# skipped, and the tunnel is stopped all the same. NAMED: what the output must say (commas
# between). The system extension, except where ARGS says otherwise.
nothing_runs="SKIP build,SKIP signature,SKIP copy,SKIP install,SKIP registration,SKIP companion,\
SKIP start,SKIP status,SKIP interface,SKIP route,SKIP ping,SKIP log,SKIP stop,SKIP stopped,\
SKIP companion-exit"
nothing_started="SKIP companion,SKIP start,SKIP status,SKIP interface,SKIP route,SKIP ping,\
SKIP log,SKIP stop,SKIP stopped,SKIP companion-exit"
other_team='0123456789ABCDEF0123456789ABCDEF01234567|Apple Development: Some One (ABCDE12345)|ZYXWV98765'
appex_args="--packaging app-extension --profile $profiles/ext.provisionprofile \
--app-profile $profiles/app.provisionprofile"
while IFS='|' read -r name setting args first verdicts named; do
  verdicts=${verdicts//NOTHING_RUNS/$nothing_runs}
  verdicts=${verdicts//NOTHING_STARTED/$nothing_started}
  args=${args:---packaging system-extension}
  settings=()
  [ -z "$setting" ] || IFS=' ' read -r -a settings <<<"$setting"
  case $name in identity-of-another-team) settings=("FAKE_IDENTITIES=$other_team") ;; esac
  # shellcheck disable=SC2086
  dry_run "$name" "${settings[@]}" -- --team ABCDE12345 "${ids[@]}" $args
  expect "$name" "exit 1, not $rc" [ "$rc" -eq 1 ]
  IFS=, read -r -a changed <<<"$verdicts"
  mapfile -t expected < <(verdicts_with "${changed[@]}")
  expect_verdicts "$name" "${expected[@]}"
  expect "$name" "names the first failure" grep -q "^FAIL: .* the first: $first " "$dir/out"
  IFS=, read -r -a texts <<<"$named"
  for text in "${texts[@]}"; do
    text=${text//DIR/$dir}
    expect "$name" "says '$text'" has_text "$dir/out" "$text"
  done
done <<EOF
ping|FAKE_FAIL=ping6||ping|FAIL ping|
start|FAKE_FAIL=app-start||start|FAIL start,SKIP status,SKIP interface,SKIP route,SKIP ping,SKIP log|
prefix|FAKE_PREFIX=48||interface|FAIL interface,SKIP route|
build|FAKE_FAIL=cmake-build||build|FAIL build,SKIP signature,SKIP copy,SKIP install,SKIP registration,NOTHING_STARTED|
identity-of-another-team|||preflight|FAIL preflight,NOTHING_RUNS|identity of team ABCDE12345,(ABCDE12345)" is of team ZYXWV98765
signed-by-another-team|FAKE_SIGNED_TEAM=ZYXWV98765||signature|FAIL signature,SKIP copy,SKIP install,SKIP registration,NOTHING_STARTED|TeamIdentifier=ZYXWV98765,not ABCDE12345
xcode-missing|FAKE_XCODE=none||preflight|FAIL preflight,NOTHING_RUNS|Xcode (,xcode-select -s /Applications/Xcode.app
cli11-missing|FAKE_CLI11=none||preflight|FAIL preflight,NOTHING_RUNS|CLI11 (brew install cli11)
profile-of-another-identifier|FAKE_PROFILE_BAD=app-id|$appex_args|preflight|FAIL preflight,NOTHING_RUNS|ext.provisionprofile: com.apple.application-identifier holds 'ABCDE12345.com.other.app.tunnel', needed 'ABCDE12345.com.example.app.tunnel'
profile-without-the-value|FAKE_PROFILE_BAD=network-extension|$appex_args|preflight|FAIL preflight,NOTHING_RUNS|ext.provisionprofile: com.apple.developer.networking.networkextension holds 'app-proxy-provider', needed 'packet-tunnel-provider' (development)
profile-expired|FAKE_PROFILE_BAD=expired|$appex_args|preflight|FAIL preflight,NOTHING_RUNS|ext.provisionprofile: ExpirationDate holds '2025-01-01T00:00:00Z'
app-profile-without-install|FAKE_PROFILE_BAD=no-install|$appex_args --packaging system-extension|preflight|FAIL preflight,NOTHING_RUNS|app.provisionprofile: com.apple.developer.system-extension.install holds 'nothing', needed 'true'
one-architecture|FAKE_ARCHS=arm64||copy|FAIL copy,SKIP install,SKIP registration,NOTHING_STARTED|the installed copy fails app/check-app.sh: FAIL: ,lacks x86_64
appex-of-another-extension-point|FAKE_EXTENSION_BAD=extension-point|$appex_args|copy|FAIL copy,SKIP install,SKIP registration,NOTHING_STARTED|the installed copy fails tests/apple/check-appex.sh: FAIL: extension point: com.apple.networkextension.app-proxy
sysex-outside-the-group|FAKE_EXTENSION_BAD=mach-service||copy|FAIL copy,SKIP install,SKIP registration,NOTHING_STARTED|the installed copy fails tests/apple/check-sysex.sh: FAIL: Mach service name: com.example.app.tunnel
old-extension-active|FAKE_STALE=1||registration|FAIL registration,NOTHING_STARTED|(0.1.0/1700000000),not the one just built
second-appex-copy|FAKE_SECOND_COPY=1|$appex_args|registration|FAIL registration,NOTHING_STARTED|not the one in use (flag ' '),in use: /Users/someone/src/build/mac-e2e
appex-of-another-version|FAKE_APPEX_VERSION=0.0.9|$appex_args|registration|FAIL registration,NOTHING_STARTED|is version 0.0.9, not the one just built
only-the-build-copy|FAKE_PLUGINKIT=build-only|$appex_args|registration|FAIL registration,NOTHING_STARTED|lists no com.example.app.tunnel at,in use: DIR/build/app/Release/PacketTunnel.app
default-route-through-en0|FAKE_ROUTE=en0||route|FAIL route,FAIL ping|fd00::1 goes through en0, not utun4
only-the-link-local-route|FAKE_ROUTE=link-local||route|FAIL route,FAIL ping|no route to fd00::1
route-through-another-utun|FAKE_ROUTE=utun2||route|FAIL route,FAIL ping|fd00::1 goes through utun2, not utun4
status-disconnected-after-start|FAKE_APP_STATUS=disconnected||status|FAIL status|expected 'connected', got 'disconnected'
only-an-earlier-runs-log|FAKE_NO_FORWARDING=1 FAKE_EARLIER_FORWARDING=1||log|FAIL log|no "[startForwarding] forwarding started" from com.example.app.tunnel since
no-route|FAKE_ROUTE=none||route|FAIL route,FAIL ping|no route to fd00::1
identity|FAKE_IDENTITIES=||preflight|FAIL preflight,NOTHING_RUNS|no "Apple Development" identity of team ABCDE12345
EOF
expect identity "nothing built without an identity" lacks_text "$dir/calls" cmake-configure

# Prefix length 128: ifconfig and the route say so, and the run passes.
dry_run prefix-128 FAKE_PREFIX=128 -- --team ABCDE12345 "${ids[@]}" --prefix-length 128
expect prefix-128 "exit 0, not $rc" [ "$rc" -eq 0 ]
mapfile -t expected < <(verdicts_with)
expect_verdicts prefix-128 "${expected[@]}"

# Profiles that do not list this Mac: one FAIL each, and nothing runs.
# shellcheck disable=SC2086
dry_run profile-without-this-mac FAKE_PROFILE_DEVICES=00008103-FFFF -- --team ABCDE12345 \
  "${ids[@]}" $appex_args
expect profile-without-this-mac "exit 1, not $rc" [ "$rc" -eq 1 ]
mapfile -t expected < <(echo "FAIL preflight"; verdicts_with "FAIL preflight" | sed 's/^PASS/SKIP/')
expect_verdicts profile-without-this-mac "${expected[@]}"
for file in ext app; do
  expect profile-without-this-mac "names $file" has_text "$dir/out" \
    "$file.provisionprofile: ProvisionedDevices does not hold this Mac (00008103-000A1B2C3D4E5F60)"
done
# An app extension's app profile needs no system-extension.install.
# shellcheck disable=SC2086
dry_run appex-app-profile-without-install FAKE_PROFILE_BAD=no-install -- --team ABCDE12345 \
  "${ids[@]}" $appex_args
expect appex-app-profile-without-install "exit 0, not $rc" [ "$rc" -eq 0 ]

# An Intel Mac has no "Provisioning UDID": its profiles list the Hardware UUID, which is read.
# shellcheck disable=SC2086
dry_run intel FAKE_INTEL=1 FAKE_PROFILE_DEVICES=6A1B2C3D-0000-1111-2222-333344445555 -- \
  --team ABCDE12345 "${ids[@]}" $appex_args
expect intel "exit 0, not $rc" [ "$rc" -eq 0 ]
mapfile -t expected < <(verdicts_with)
expect_verdicts intel "${expected[@]}"

# Two valid certificates of one name (a renewal): signed by one SHA-1, which codesign takes.
twins="1111111111111111111111111111111111111111|Apple Development: Some One (QWERT12345)|ABCDE12345
2222222222222222222222222222222222222222|Apple Development: Some One (QWERT12345)|ABCDE12345"
# shellcheck disable=SC2086
dry_run twins "FAKE_IDENTITIES=$twins" -- --team ABCDE12345 "${ids[@]}" $appex_args
expect twins "exit 0, not $rc" [ "$rc" -eq 0 ]
expect twins "signs by SHA-1" grep -qF -- \
  " -DTUNNEL_CODE_SIGN_IDENTITY=1111111111111111111111111111111111111111 " "$dir/calls"

# Developer ID: signed with its profiles, then notarized and stapled before it is copied; the
# notary service's verdict is read, not notarytool's exit status (0 for a rejection too).
developer_id=(--team ZYXWV98765 "${ids[@]}" --identity "Developer ID Application"
  --profile "$profiles/ext.provisionprofile" --app-profile "$profiles/app.provisionprofile"
  --packaging system-extension --notarize notary-profile)
dry_run notarize FAKE_SIGNED_TEAM=ZYXWV98765 FAKE_PROFILE_KIND=developer-id -- "${developer_id[@]}"
expect notarize "exit 0, not $rc" [ "$rc" -eq 0 ]
expect notarize "for Developer ID" grep -qF -- " -DTUNNEL_DISTRIBUTION=developer-id " "$dir/calls"
expect notarize "submitted" grep -qE -- \
  "^xcrun notarytool submit .*PacketTunnel-notarize.zip --keychain-profile notary-profile --wait --output-format json$" \
  "$dir/calls"
expect notarize "accepted" has_text "$dir/out" "PASS notarize: Accepted (2efe2717-"
expect notarize "stapled" grep -qE -- "^xcrun stapler staple .*/PacketTunnel.app$" "$dir/calls"
expect notarize "before the copy" awk '/^xcrun stapler/ { stapled = 1 } /^ditto .*Applications/ { exit !stapled }' "$dir/calls"
dry_run notarize-invalid FAKE_SIGNED_TEAM=ZYXWV98765 FAKE_PROFILE_KIND=developer-id \
  FAKE_NOTARY=Invalid -- "${developer_id[@]}"
expect notarize-invalid "exit 1, not $rc" [ "$rc" -eq 1 ]
expect notarize-invalid "fails notarize" has_text "$dir/out" "FAIL notarize: status Invalid (exit 0)"
expect notarize-invalid "the reasons asked for" has_line "$dir/calls" \
  "xcrun notarytool log 2efe2717-52ef-43a5-96dc-0797e4ca1041 --keychain-profile notary-profile"
expect notarize-invalid "the reasons shown" has_text "$dir/out" \
  "The signature does not include a secure timestamp."
expect notarize-invalid "no staple" lacks_text "$dir/calls" "xcrun stapler"
expect notarize-invalid "not copied" [ ! -e "$dir/Applications/PacketTunnel.app" ]
expect notarize-invalid "the first failure" has_text "$dir/out" "the first: notarize "

# Developer ID without notarization only when asked for by name (a Mac in developer mode).
# shellcheck disable=SC2086
dry_run no-notarize FAKE_SIGNED_TEAM=ZYXWV98765 FAKE_PROFILE_KIND=developer-id -- \
  --team ZYXWV98765 "${ids[@]}" \
  --identity "Developer ID Application" $appex_args --packaging system-extension --no-notarize
expect no-notarize "exit 0, not $rc" [ "$rc" -eq 0 ]
expect no-notarize "not notarized" lacks_text "$dir/calls" "notarytool"

# Xcode's automatic signing is given the certificate's kind, even when --identity names one
# certificate in full: a full name makes it refuse to build.
dry_run full-identity -- --team ABCDE12345 "${ids[@]}" --packaging system-extension \
  --identity "Apple Development: Some One (QWERT12345)"
expect full-identity "exit 0, not $rc" [ "$rc" -eq 0 ]
expect full-identity "the kind only" grep -qF -- " -DTUNNEL_CODE_SIGN_IDENTITY=Apple Development " \
  "$dir/calls"

# A tunnel left connected by an earlier run is stopped before the new build is installed.
dry_run earlier-tunnel FAKE_EARLIER_TUNNEL=1 -- --team ABCDE12345 "${ids[@]}" \
  --packaging system-extension
expect earlier-tunnel "exit 0, not $rc" [ "$rc" -eq 0 ]
app_calls=$(sed -n 's/^app-\([a-z]*\) .*/\1/p' "$dir/calls" | tr '\n' ' ')
expect earlier-tunnel "status, stop, then install: $app_calls" \
  [ "$app_calls" = "status stop install start status stop status " ]
expect earlier-tunnel "says so" has_text "$dir/out" "a tunnel from an earlier run is up; stopping it"

# The approval is asked for where the running macOS shows it.
dry_run approval-14 FAKE_MACOS=14.6 -- --team ABCDE12345 "${ids[@]}" --packaging system-extension
expect approval-14 "exit 0, not $rc" [ "$rc" -eq 0 ]
expect approval-14 "Privacy & Security" has_text "$dir/out" "System Settings > Privacy & Security"
expect approval-14 "not 15's place" lacks_text "$dir/out" "Login Items & Extensions"

# Every bound the script puts on one of the app's commands is above the app's own worst case
# for it: the app's bounds as app/AppCommands.h sets them, added up as app/AppCommands.mm calls
# them (each load, remove and fetch of the last error at most preferences, activation and save at
# most approval; the first status at most first-status).
bound() {  # the app's default for a Settings member, 0 when it has none
  local value
  value=$(sed -n "s/^ *double $1 = \([0-9.]*\);.*/\1/p" "$repo/app/AppCommands.h")
  echo "${value:-0}"
}
default_of() {  # the script's default for an environment variable
  sed -n "s/.*\${$1:-\([0-9]*\)}.*/\1/p" "$script" | head -n 1
}
p=$(bound preferencesTimeout) a=$(bound approvalTimeout) f=$(bound firstStatusTimeout)
while read -r command variable worst; do
  limit=$(default_of "$variable")
  expect bounds "$command: $variable (${limit:-none}) above the app's worst case ($worst s)" \
    awk -v limit="${limit:-0}" -v worst="$worst" 'BEGIN { exit !(limit > worst) }'
done <<EOF
install MAC_E2E_APPROVAL_TIMEOUT $(awk "BEGIN { print 2 * $a + 2 * $p }")
uninstall MAC_E2E_APPROVAL_TIMEOUT $(awk "BEGIN { print 2 * $p + $a }")
start MAC_E2E_START_TIMEOUT $(awk "BEGIN { print 3 * $p + $f + $(bound startTimeout) }")
stop MAC_E2E_TIMEOUT $(awk "BEGIN { print $p + $f + $(bound stopTimeout) }")
status MAC_E2E_TIMEOUT $(awk "BEGIN { print 2 * $p + $f + $(bound statusTimeout) }")
EOF

# A tool that never returns is cut off at its bound, and the run goes on.
dry_run log-hangs FAKE_HANG=log MAC_E2E_TIMEOUT=2 -- --team ABCDE12345 "${ids[@]}"
expect log-hangs "exit 1, not $rc" [ "$rc" -eq 1 ]
mapfile -t expected < <(verdicts_with "FAIL log")
expect_verdicts log-hangs "${expected[@]}"
expect log-hangs "says why" has_text "$dir/out" "FAIL log: log show: no outcome within 2 s"
expect log-hangs "the hung tool is ended" ended log
expect log-hangs "bounded: took $elapsed s" [ "$elapsed" -lt 30 ]

# Waiting for the user's approval is bounded too; nothing starts after it.
dry_run install-hangs FAKE_HANG=app-install MAC_E2E_APPROVAL_TIMEOUT=2 -- --team ABCDE12345 \
  "${ids[@]}" --packaging system-extension
expect install-hangs "exit 1, not $rc" [ "$rc" -eq 1 ]
mapfile -t expected < <(verdicts_with "FAIL install" "SKIP registration" "SKIP companion" \
  "SKIP start" "SKIP status" "SKIP interface" "SKIP route" "SKIP ping" "SKIP log" "SKIP stop" \
  "SKIP stopped" "SKIP companion-exit")
expect_verdicts install-hangs "${expected[@]}"
expect install-hangs "the hung install is ended" ended app-install
expect install-hangs "no start" lacks_text "$dir/calls" "app-start"
expect install-hangs "bounded: took $elapsed s" [ "$elapsed" -lt 30 ]

# Refused before anything runs: bad arguments, no bundle identifier of the user's own, and
# signings that cannot run here (App Store-signed code does not run outside the store's install;
# Developer ID network extensions are signed by hand with profiles).
while read -r arguments; do
  # shellcheck disable=SC2086
  dry_run usage -- $arguments
  expect "usage '$arguments'" "exit 2, not $rc" [ "$rc" -eq 2 ]
  expect "usage '$arguments'" "nothing run" [ ! -s "$dir/calls" ]
  expect "usage '$arguments'" "nothing written" [ ! -e "$dir/build" ]
  rm -rf "$dir"
done <<EOF

--team abcde12345 --bundle-id com.example.app.tunnel
--team ABCDE12345
--team ABCDE12345 --bundle-id tunnel
--team ABCDE12345 --bundle-id com.example.app.tunnel --packaging plug-in
--team ABCDE12345 --bundle-id com.example.app.tunnel --port five
--team ABCDE12345 --bundle-id com.example.app.tunnel --profile only-one
--team ABCDE12345 --bundle-id com.example.app.tunnel --profile $tmp/none --app-profile $tmp/none
--team ABCDE12345 --bundle-id com.example.app.tunnel --distribution app-store
--team ABCDE12345 --bundle-id com.example.app.tunnel --packaging system-extension --distribution developer-id
--team ABCDE12345 --bundle-id com.example.app.tunnel --notarize notary-profile
--team ABCDE12345 --bundle-id com.example.app.tunnel --packaging system-extension --distribution developer-id --profile $profiles/ext.provisionprofile --app-profile $profiles/app.provisionprofile
EOF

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
