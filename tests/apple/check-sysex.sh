#!/bin/bash
# Checks a built and signed <bundle id>.systemextension on a Mac: both architectures, the
# Info.plist the system reads, our own main as the entry point, and a signature that holds what
# the build put in it. The app extension's sibling: check-appex.sh.
# Usage: check-sysex.sh SYSEX ENTITLEMENTS BUNDLE_ID APP_ID TEAM VERSION MINIMUM_OS [DISTRIBUTION
#        [BUNDLE_VERSION]]
#   ENTITLEMENTS: the file the build signed with; APP_ID: the containing app's bundle id;
#   DISTRIBUTION: the build's TUNNEL_DISTRIBUTION when it was set (an ad-hoc signature names
#   none); BUNDLE_VERSION: its CFBundleVersion when it stamped one of its own (default VERSION).
set -euo pipefail

sysex=$1 entitlements=$2 bundle_id=$3 app_id=$4 team=$5 version=$6 minimum_os=$7
distribution=${8:-} bundle_version=${9:-$6}
here=$(cd "$(dirname "$0")" && pwd)
binary=$sysex/Contents/MacOS/$bundle_id
info=$sysex/Contents/Info.plist
fail() { echo "FAIL: $*" >&2; exit 1; }

# The system looks for the bundle by this name only.
[[ $(basename "$sysex") == "$bundle_id.systemextension" ]] || fail "bundle name: $sysex"

archs=$(lipo -archs "$binary")
echo "architectures: $archs"
for arch in arm64 x86_64; do
  [[ " $archs " == *" $arch "* ]] || fail "no $arch slice in $binary"
done

# What the system reads to run the provider, as plutil reads it.
type=$(plutil -extract CFBundlePackageType raw -o - "$info")
[[ $type == SYSX ]] || fail "package type: $type"
service=$(plutil -extract NetworkExtension.NEMachServiceName raw -o - "$info")
[[ $service == "$team.$app_id.tunnel" ]] || fail "Mach service name: $service"
plutil -extract NetworkExtension.NEProviderClasses json -o - "$info" | python3 -c '
import json, sys
classes = json.load(sys.stdin)
expected = {"com.apple.networkextension.packet-tunnel": "PacketTunnelProvider"}
sys.exit(0 if classes == expected else f"provider classes: {classes}")'
usage=$(plutil -extract NSSystemExtensionUsageDescription raw -o - "$info" 2>/dev/null) ||
  fail "no NSSystemExtensionUsageDescription: the system refuses to activate the extension"
echo "usage description: $usage"
if plutil -extract NSExtension raw -o - "$info" >/dev/null 2>&1; then
  fail "has an NSExtension dictionary"
fi

# Our main is the entry point: each slice's LC_MAIN leads to the address nm gives _main.
for arch in arm64 x86_64; do
  commands=$(otool -arch "$arch" -l "$binary")
  entryoff=$(awk '/cmd LC_MAIN$/ { m = 1 } m && $1 == "entryoff" { print $2; exit }' <<<"$commands")
  [[ -n $entryoff ]] || fail "$arch: no LC_MAIN"
  text=$(awk '$1 == "segname" && $2 == "__TEXT" { t = 1 } t && $1 == "vmaddr" { print $2; exit }' \
    <<<"$commands")
  entry=$((text + entryoff))
  main=$(nm -arch "$arch" -defined-only "$binary" | awk '$3 == "_main" { print $1; exit }')
  [[ -n $main ]] || fail "$arch: no main"
  if ((16#$main != entry)); then
    fail "$arch: entry $(printf '0x%x' "$entry") is not main (0x$main)"
  fi
done

codesign --verify --strict --verbose=2 "$sysex"
signed=$(mktemp)
trap 'rm -f "$signed"' EXIT
codesign -d --entitlements - --xml "$sysex" >"$signed"
# Who signed it: the leaf certificate's name shows its distribution, whose Network Extension
# value the signature must hold; "-" for an ad-hoc signature.
identity=$(codesign -dvvv "$sysex" 2>&1 | sed -n 's/^Authority=//p' | head -n 1)
identity=${identity:--}
echo "signed by: $identity"
python3 "$here/check_bundle_files.py" bundle --packaging system-extension --bundle "$sysex" \
  --entitlements "$entitlements" --signed "$signed" --bundle-id "$bundle_id" --app-id "$app_id" \
  --team "$team" --version "$version" --bundle-version "$bundle_version" \
  --minimum-os "$minimum_os" --identity "$identity" --distribution "$distribution"
echo "$bundle_id.systemextension: all checks passed"
