#!/usr/bin/env python3
"""The extension's Info.plist and entitlements, read as the system reads them.

sources: the Info.plist as CMake fills it, the entitlements in the tree, and the entitlements
SigningEntitlements.cmake writes for signing outside Xcode (run with `cmake -P`), with its
refusals. Runs in every build.

bundle: a built and signed PacketTunnel.appex on a Mac: its Info.plist, the entitlements the
build wrote, and those the signature holds (as `codesign -d --entitlements - --xml` prints them).
"""

import argparse
import plistlib
import re
import subprocess
import sys
import tempfile
from pathlib import Path

NE_KEY = "com.apple.developer.networking.networkextension"
APP_ID_KEY = "com.apple.application-identifier"
TEAM_KEY = "com.apple.developer.team-identifier"
BASE_ENTITLEMENTS = {
    NE_KEY: ["packet-tunnel-provider"],
    "com.apple.security.app-sandbox": True,
    # A sandboxed process needs both to send and receive UDP.
    "com.apple.security.network.client": True,
    "com.apple.security.network.server": True,
}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def expect_equal(actual, expected, what):
    check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def check_info_plist(path, bundle_id, version, minimum_os):
    info = load(path)
    raw = Path(path).read_text()
    check("${" not in raw and not re.search(r"@[A-Za-z_]+@", raw),
          f"{path}: a placeholder is left unfilled")
    extension = info.get("NSExtension", {})
    expect_equal(extension.get("NSExtensionPointIdentifier"),
                 "com.apple.networkextension.packet-tunnel", "NSExtensionPointIdentifier")
    expect_equal(extension.get("NSExtensionPrincipalClass"), "PacketTunnelProvider",
                 "NSExtensionPrincipalClass")
    expect_equal(info.get("CFBundleIdentifier"), bundle_id, "CFBundleIdentifier")
    expect_equal(info.get("CFBundleExecutable"), "PacketTunnel", "CFBundleExecutable")
    expect_equal(info.get("CFBundlePackageType"), "XPC!", "CFBundlePackageType")
    expect_equal(info.get("CFBundleShortVersionString"), version, "CFBundleShortVersionString")
    expect_equal(info.get("CFBundleVersion"), version, "CFBundleVersion")
    expect_equal(info.get("LSMinimumSystemVersion"), minimum_os, "LSMinimumSystemVersion")


def signing_entitlements(team, bundle_id):
    expected = dict(BASE_ENTITLEMENTS)
    if team:
        expected[APP_ID_KEY] = f"{team}.{bundle_id}"
        expected[TEAM_KEY] = team
    return expected


def run_signing_script(cmake, script, base, output, identity, team, bundle_id):
    return subprocess.run(
        [cmake, f"-DBASE={base}", f"-DOUTPUT={output}", f"-DIDENTITY={identity}",
         f"-DTEAM={team}", f"-DBUNDLE_ID={bundle_id}", "-P", script],
        capture_output=True, text=True)


def check_sources(args):
    expect_equal(load(args.entitlements), BASE_ENTITLEMENTS, "entitlements in the tree")
    check_info_plist(args.info_plist, args.bundle_id, args.version, args.minimum_os)

    bundle_id = "com.example.app.tunnel"
    with tempfile.TemporaryDirectory(dir=args.work_dir) as work:
        # (identity, team, written, what the messages must name)
        cases = [
            ("Apple Development", "ABCDE12345", True, None),
            ("-", "ABCDE12345", True, None),
            ("-", "", True, None),
            ("", "", True, None),
            ("Apple Development", "", False, "TUNNEL_DEVELOPMENT_TEAM"),
            ("Apple Development: Someone (ABCDE12345)", "", False, "TUNNEL_DEVELOPMENT_TEAM"),
            ("Developer ID Application: Someone (ABCDE12345)", "ABCDE12345", True,
             "Apple Development"),
            ("-", "abcde12345", False, "team ID"),
            ("-", "ABCDE1234", False, "team ID"),
            ("-", "ABCDE12345</string>", False, "team ID"),
        ]
        for n, (identity, team, written, named) in enumerate(cases):
            what = f"signing with {identity!r}, team {team!r}"
            output = Path(work) / f"{n}.entitlements"
            result = run_signing_script(args.cmake, args.signing_script, args.entitlements,
                                        output, identity, team, bundle_id)
            check((result.returncode == 0) == written,
                  f"{what}: exit {result.returncode}\n{result.stderr}")
            check(output.exists() == written, f"{what}: file written: {output.exists()}")
            if named:
                # CMake wraps its messages.
                check(named in " ".join(result.stderr.split()), f"{what}: messages do not name {named!r}:\n"
                      f"{result.stderr}")
            if written and output.exists():
                expect_equal(load(output), signing_entitlements(team, bundle_id), what)

        bad_id = run_signing_script(args.cmake, args.signing_script, args.entitlements,
                                    Path(work) / "bad-id.entitlements", "-", "ABCDE12345",
                                    "com.example.<tunnel>")
        check(bad_id.returncode != 0 and "TUNNEL_BUNDLE_ID" in bad_id.stderr,
              f"a bundle identifier with markup is refused:\n{bad_id.stderr}")


def check_bundle(args):
    check_info_plist(args.info_plist, args.bundle_id, args.version, args.minimum_os)
    written = load(args.entitlements)
    expect_equal(written, signing_entitlements(args.team, args.bundle_id),
                 "entitlements the build wrote")
    expect_equal(load(args.signed), written, "entitlements in the signature")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    modes = parser.add_subparsers(dest="mode", required=True)
    for name in ("sources", "bundle"):
        mode = modes.add_parser(name)
        mode.add_argument("--info-plist", required=True)
        mode.add_argument("--entitlements", required=True)
        mode.add_argument("--bundle-id", required=True)
        mode.add_argument("--version", required=True)
        mode.add_argument("--minimum-os", required=True)
    sources = modes.choices["sources"]
    sources.add_argument("--cmake", required=True)
    sources.add_argument("--signing-script", required=True)
    sources.add_argument("--work-dir", required=True)
    bundle = modes.choices["bundle"]
    bundle.add_argument("--signed", required=True)
    bundle.add_argument("--team", default="")
    args = parser.parse_args()

    (check_sources if args.mode == "sources" else check_bundle)(args)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
