#!/usr/bin/env bash
# Checks a built PacketTunnel.app on a Mac: the extension embedded where its packaging belongs,
# the Info.plists, both architectures, valid signatures, and the entitlements each bundle is
# signed with: both carry the Network Extension value of the signature's distribution.
#
#   app/check-app.sh PATH/PacketTunnel.app app-extension|system-extension EXTENSION_ID APP_ID \
#                    [DISTRIBUTION]
# DISTRIBUTION (development, app-store, developer-id) is the build's TUNNEL_DISTRIBUTION; without
# it the distribution is read from the signing certificate's name (development when ad hoc).
set -euo pipefail

if [[ $# -ne 4 && $# -ne 5 ]]; then
  echo "usage: $0 PATH/PacketTunnel.app app-extension|system-extension EXTENSION_ID APP_ID" \
    "[DISTRIBUTION]" >&2
  exit 2
fi
app=$1 packaging=$2 extension_id=$3 app_id=$4 distribution=${5:-}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

case $packaging in
  app-extension)
    extension=$app/Contents/PlugIns/PacketTunnel.appex
    other_dir=$app/Contents/Library/SystemExtensions
    ;;
  system-extension)
    extension=$app/Contents/Library/SystemExtensions/$extension_id.systemextension
    other_dir=$app/Contents/PlugIns
    ;;
  *)
    echo "unknown packaging: $packaging" >&2
    exit 2
    ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# plist_value FILE KEY[:INDEX]: the value, or nothing when absent. PlistBuddy, not plutil: the
# entitlement keys hold dots, which plutil's key paths take as separators.
# Where macOS keeps it; elsewhere (the dry run's stand-ins) the one on PATH.
plistbuddy=/usr/libexec/PlistBuddy
[[ -x $plistbuddy ]] || plistbuddy=PlistBuddy
plist_value() { "$plistbuddy" -c "Print :$2" "$1" 2>/dev/null || true; }

expect() {  # expect WHAT ACTUAL EXPECTED
  if [[ $2 == "$3" ]]; then ok "$1 = $3"; else fail "$1 is '$2', expected '$3'"; fi
}

[[ -d $app ]] || { echo "no such bundle: $app" >&2; exit 1; }
if [[ -d $extension ]]; then ok "extension at ${extension#"$app"/}"; else fail "no extension at $extension"; fi
if [[ -d $other_dir ]] && [[ -n $(ls -A "$other_dir") ]]; then
  fail "$other_dir is not empty: the other packaging's place"
fi

app_plist=$app/Contents/Info.plist
extension_plist=$extension/Contents/Info.plist
expect "app CFBundleIdentifier" "$(plist_value "$app_plist" CFBundleIdentifier)" "$app_id"
expect "app CFBundlePackageType" "$(plist_value "$app_plist" CFBundlePackageType)" APPL
expect "extension CFBundleIdentifier" "$(plist_value "$extension_plist" CFBundleIdentifier)" \
  "$extension_id"
[[ $extension_id == "$app_id".* ]] || fail "the extension's identifier does not start with the app's"
if [[ $packaging == system-extension ]]; then
  # Without it the system refuses the activation.
  [[ -n $(plist_value "$extension_plist" NSSystemExtensionUsageDescription) ]] ||
    fail "no NSSystemExtensionUsageDescription in the system extension's Info.plist"
fi
for key in CFBundleVersion CFBundleShortVersionString; do
  expect "extension $key (the app's)" "$(plist_value "$extension_plist" "$key")" \
    "$(plist_value "$app_plist" "$key")"
done

for bundle in "$app" "$extension"; do
  plist=$bundle/Contents/Info.plist
  executable=$bundle/Contents/MacOS/$(plist_value "$plist" CFBundleExecutable)
  archs=$(lipo -archs "$executable" 2>/dev/null || true)
  for arch in arm64 x86_64; do
    [[ " $archs " == *" $arch "* ]] || fail "$executable lacks $arch (has: $archs)"
  done
done
ok "both architectures checked"

# Inside-out signatures: each bundle valid on its own, the app's covering the embedded one.
for bundle in "$extension" "$app"; do
  if codesign --verify --strict --verbose=1 "$bundle"; then
    ok "signature of ${bundle##*/}"
  else
    fail "signature of $bundle"
  fi
done

entitlements() {  # entitlements BUNDLE OUT
  codesign -d --entitlements - --xml "$1" >"$2" 2>/dev/null || : >"$2"
}
# The distribution the leaf certificate's name shows, and the value its profiles grant.
authority=$(codesign -dvvv "$app" 2>&1 | sed -n 's/^Authority=//p' | head -n 1 || true)
case $authority in
  "Developer ID"*) signed_for="developer-id" ;;
  "Apple Distribution"* | "3rd Party Mac Developer"* | "Mac App Distribution"*)
    signed_for="app-store"
    ;;
  "Apple Development"* | "Mac Developer"*) signed_for=development ;;
  *) signed_for= ;;
esac
value_for() {
  if [[ $1 == developer-id ]]; then
    echo packet-tunnel-provider-systemextension
  else
    echo packet-tunnel-provider
  fi
}
if [[ -n $distribution && -n $signed_for &&
  $(value_for "$distribution") != $(value_for "$signed_for") ]]; then
  fail "signed by '$authority' ($signed_for) but built for $distribution"
fi
distribution=${distribution:-${signed_for:-development}}
if [[ $distribution == developer-id && $packaging == app-extension ]]; then
  fail "a Developer ID signed app extension never loads: outside the store use a system extension"
fi
extension_value=$(value_for "$distribution")
ok "signed by '${authority:-ad hoc}' for $distribution: $extension_value"
entitlements "$app" "$work/app.plist"
entitlements "$extension" "$work/extension.plist"
ne=com.apple.developer.networking.networkextension
expect "app $ne" "$(plist_value "$work/app.plist" "$ne:0")" "$extension_value"
expect "extension $ne" "$(plist_value "$work/extension.plist" "$ne:0")" "$extension_value"
[[ -z $(plist_value "$work/app.plist" "$ne:1") ]] || fail "app $ne has more than one value"
install=$(plist_value "$work/app.plist" com.apple.developer.system-extension.install)
if [[ $packaging == system-extension ]]; then
  expect "app com.apple.developer.system-extension.install" "$install" true
else
  [[ -z $install ]] || fail "an app-extension app holds com.apple.developer.system-extension.install"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "PacketTunnel.app ($packaging): all checks passed"
