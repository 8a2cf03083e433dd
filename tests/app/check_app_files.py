#!/usr/bin/env python3
"""The containing app's Info.plist as CMake fills it and its entitlements for both packagings,
read with plistlib: what the system looks at, checked in a build that has no Mac."""
import argparse
import plistlib
import sys

INSTALL = "com.apple.developer.system-extension.install"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--info-plist", required=True)
    parser.add_argument("--appex-entitlements", required=True)
    parser.add_argument("--sysex-entitlements", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--bundle-id", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--bundle-version", required=True)
    parser.add_argument("--minimum-os", required=True)
    args = parser.parse_args()

    failures = []

    def expect(what, actual, wanted):
        if actual != wanted:
            failures.append(f"{what}: {actual!r}, expected {wanted!r}")

    with open(args.info_plist, "rb") as f:
        info = plistlib.load(f)
    expect("CFBundleIdentifier", info.get("CFBundleIdentifier"), args.app_id)
    expect("CFBundleExecutable", info.get("CFBundleExecutable"), "PacketTunnel")
    expect("CFBundlePackageType", info.get("CFBundlePackageType"), "APPL")
    expect("CFBundleVersion", info.get("CFBundleVersion"), args.bundle_version)
    expect("CFBundleShortVersionString", info.get("CFBundleShortVersionString"), args.version)
    expect("LSMinimumSystemVersion", info.get("LSMinimumSystemVersion"), args.minimum_os)
    expect("NSPrincipalClass", info.get("NSPrincipalClass"), "NSApplication")
    if not args.bundle_id.startswith(args.app_id + "."):
        failures.append(f"the extension's {args.bundle_id} does not start with {args.app_id}.")

    # Nothing the app does not need; its Network Extension value follows the signing and is
    # added by the build (checked with the extension's, tests/apple/check_bundle_files.py).
    for path, wanted in (
        (args.appex_entitlements, {}),
        (args.sysex_entitlements, {INSTALL: True}),
    ):
        with open(path, "rb") as f:
            expect(path, plistlib.load(f), wanted)

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
