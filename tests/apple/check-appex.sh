#!/bin/bash
# Checks a built and signed PacketTunnel.appex on a Mac: both architectures, the Info.plist the
# system reads, the entry point, and a signature that holds what the build put in it.
# The system extension's sibling: check-sysex.sh.
# Usage: check-appex.sh APPEX ENTITLEMENTS BUNDLE_ID APP_ID TEAM VERSION MINIMUM_OS [DISTRIBUTION
#        [BUNDLE_VERSION]]
#   ENTITLEMENTS: the file the build signed with; APP_ID: the containing app's bundle id; TEAM
#   may be empty; DISTRIBUTION: the build's TUNNEL_DISTRIBUTION when it was set; BUNDLE_VERSION:
#   its CFBundleVersion when it stamped one of its own (default VERSION).
set -euo pipefail

appex=$1 entitlements=$2 bundle_id=$3 app_id=$4 team=$5 version=$6 minimum_os=$7
distribution=${8:-} bundle_version=${9:-$6}
here=$(cd "$(dirname "$0")" && pwd)
binary=$appex/Contents/MacOS/PacketTunnel
info=$appex/Contents/Info.plist
fail() { echo "FAIL: $*" >&2; exit 1; }

# One binary for both architectures.
archs=$(lipo -archs "$binary")
echo "architectures: $archs"
for arch in arm64 x86_64; do
  [[ " $archs " == *" $arch "* ]] || fail "no $arch slice in $binary"
done

# What the system reads to load the extension.
point=$(plutil -extract NSExtension.NSExtensionPointIdentifier raw -o - "$info")
[[ $point == com.apple.networkextension.packet-tunnel ]] || fail "extension point: $point"
class=$(plutil -extract NSExtension.NSExtensionPrincipalClass raw -o - "$info")
[[ $class == PacketTunnelProvider ]] || fail "principal class: $class"

# No main of our own: linked with -e _NSExtensionMain, each slice has an LC_MAIN whose entry is
# the stub through which Foundation's NSExtensionMain is called.
for arch in arm64 x86_64; do
  commands=$(otool -arch "$arch" -l "$binary")
  entryoff=$(awk '/cmd LC_MAIN$/ { m = 1 } m && $1 == "entryoff" { print $2; exit }' <<<"$commands")
  [[ -n $entryoff ]] || fail "$arch: no LC_MAIN"
  text=$(awk '$1 == "segname" && $2 == "__TEXT" { t = 1 } t && $1 == "vmaddr" { print $2; exit }' \
    <<<"$commands")
  entry=$((text + entryoff))
  symbol=
  while read -r address _ name; do
    if [[ $address == 0x* ]] && ((address == entry)); then symbol=$name; fi
  done < <(otool -arch "$arch" -Iv "$binary")
  if [[ $symbol != _NSExtensionMain ]]; then
    otool -arch "$arch" -Iv "$binary" >&2
    fail "$arch: entry $(printf '0x%x' "$entry") is ${symbol:-no imported symbol}, not _NSExtensionMain"
  fi
  if nm -arch "$arch" -defined-only "$binary" | grep -q ' _main$'; then
    fail "$arch: defines main"
  fi
done

# A valid signature holding exactly the entitlements the build wrote, those being what the build
# should write; the Info.plist's identity and versions.
codesign --verify --strict --verbose=2 "$appex"
signed=$(mktemp)
trap 'rm -f "$signed"' EXIT
codesign -d --entitlements - --xml "$appex" >"$signed"
# Who signed it: the leaf certificate's name shows its distribution, whose Network Extension
# value the signature must hold; "-" for an ad-hoc signature.
identity=$(codesign -dvvv "$appex" 2>&1 | sed -n 's/^Authority=//p' | head -n 1)
identity=${identity:--}
echo "signed by: $identity"
python3 "$here/check_bundle_files.py" bundle --packaging app-extension --bundle "$appex" \
  --entitlements "$entitlements" --signed "$signed" --bundle-id "$bundle_id" --app-id "$app_id" \
  --team "$team" --version "$version" --bundle-version "$bundle_version" \
  --minimum-os "$minimum_os" --identity "$identity" --distribution "$distribution"
echo "PacketTunnel.appex: all checks passed"
