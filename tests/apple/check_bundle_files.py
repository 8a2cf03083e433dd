#!/usr/bin/env python3
"""The extension's Info.plist and entitlements, read as the system reads them, in both
packagings (app extension and system extension).

sources: both Info.plist templates as CMake fills them, the entitlements in the tree, and the
entitlements SigningEntitlements.cmake writes for signing (run with `cmake -P`), with its
refusals. Runs in every build.

bundle: a built and signed bundle on a Mac: its name, its Info.plist, the entitlements the build
wrote, and those the signature holds (as `codesign -d --entitlements - --xml` prints them).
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
GROUPS_KEY = "com.apple.security.application-groups"
APPEX, SYSEX = "app-extension", "system-extension"
PACKET_TUNNEL = "com.apple.networkextension.packet-tunnel"


def base_entitlements(packaging):
    return {
        NE_KEY: ["packet-tunnel-provider" if packaging == APPEX
                 else "packet-tunnel-provider-systemextension"],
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


def check_info_plist(path, packaging, bundle_id, app_id, team, version, minimum_os):
    info = load(path)
    raw = Path(path).read_text()
    what = f"{packaging} {path}"
    check("${" not in raw and not re.search(r"@[A-Za-z_]+@", raw),
          f"{what}: a placeholder is left unfilled")
    if packaging == APPEX:
        extension = info.get("NSExtension", {})
        expect_equal(extension.get("NSExtensionPointIdentifier"), PACKET_TUNNEL,
                     f"{what}: NSExtensionPointIdentifier")
        expect_equal(extension.get("NSExtensionPrincipalClass"), "PacketTunnelProvider",
                     f"{what}: NSExtensionPrincipalClass")
        check("NetworkExtension" not in info, f"{what}: has a NetworkExtension dictionary")
        executable, package_type = "PacketTunnel", "XPC!"
    else:
        # The whole dictionary: a key the system does not expect is as wrong as a missing one.
        expect_equal(info.get("NetworkExtension"), {
            "NEProviderClasses": {PACKET_TUNNEL: "PacketTunnelProvider"},
            "NEMachServiceName": f"{team}.{app_id}.tunnel",
        }, f"{what}: NetworkExtension")
        check("NSExtension" not in info, f"{what}: has an NSExtension dictionary")
        # The bundle is <bundle id>.systemextension, and CMake names the executable as it.
        executable, package_type = bundle_id, "SYSX"
    expect_equal(info.get("CFBundleIdentifier"), bundle_id, f"{what}: CFBundleIdentifier")
    expect_equal(info.get("CFBundleExecutable"), executable, f"{what}: CFBundleExecutable")
    expect_equal(info.get("CFBundlePackageType"), package_type, f"{what}: CFBundlePackageType")
    expect_equal(info.get("CFBundleShortVersionString"), version,
                 f"{what}: CFBundleShortVersionString")
    expect_equal(info.get("CFBundleVersion"), version, f"{what}: CFBundleVersion")
    expect_equal(info.get("LSMinimumSystemVersion"), minimum_os,
                 f"{what}: LSMinimumSystemVersion")
    return info


def check_mach_service_in_group(info, entitlements, what):
    """The system activates a system extension only if its Mach service lies under a group it
    holds."""
    service = info.get("NetworkExtension", {}).get("NEMachServiceName", "")
    groups = entitlements.get(GROUPS_KEY, [])
    check(any(service.startswith(group + ".") for group in groups),
          f"{what}: Mach service {service!r} lies under none of the groups {groups!r}")


def signing_entitlements(packaging, team, bundle_id, app_id):
    expected = base_entitlements(packaging)
    if packaging == SYSEX:
        expected[GROUPS_KEY] = [f"{team}.{app_id}"]
    if team:
        expected[APP_ID_KEY] = f"{team}.{bundle_id}"
        expected[TEAM_KEY] = team
    return expected


def run_signing_script(args, base, output, identity, team, bundle_id, app_id, packaging):
    return subprocess.run(
        [args.cmake, f"-DBASE={base}", f"-DOUTPUT={output}", f"-DIDENTITY={identity}",
         f"-DTEAM={team}", f"-DBUNDLE_ID={bundle_id}", f"-DAPP_ID={app_id}",
         f"-DPACKAGING={packaging}", "-P", args.signing_script],
        capture_output=True, text=True)


def check_sources(args):
    bases = {APPEX: args.appex_entitlements, SYSEX: args.sysex_entitlements}
    for packaging, base in bases.items():
        expect_equal(load(base), base_entitlements(packaging),
                     f"{packaging}: entitlements in the tree")
    check_info_plist(args.appex_info_plist, APPEX, args.bundle_id, args.app_id, None,
                     args.version, args.minimum_os)
    sysex_info = check_info_plist(args.sysex_info_plist, SYSEX, args.bundle_id, args.app_id,
                                  args.team, args.version, args.minimum_os)

    bundle_id, app_id = "com.example.app.tunnel", "com.example.app"
    developer_id = "Developer ID Application: Someone (ABCDE12345)"
    with tempfile.TemporaryDirectory(dir=args.work_dir) as work:
        # (packaging, identity, team, app id, written, what the messages must name: None for
        # no message at all)
        cases = [
            (APPEX, "Apple Development", "ABCDE12345", app_id, True, None),
            (APPEX, "-", "ABCDE12345", app_id, True, None),
            (APPEX, "-", "", app_id, True, None),
            (APPEX, "", "", app_id, True, None),
            (APPEX, "Apple Development", "", app_id, False, "TUNNEL_DEVELOPMENT_TEAM"),
            (APPEX, "Apple Development: Someone (ABCDE12345)", "", app_id, False,
             "TUNNEL_DEVELOPMENT_TEAM"),
            (APPEX, developer_id, "ABCDE12345", app_id, True, "TUNNEL_EXTENSION_PACKAGING"),
            (APPEX, "-", "abcde12345", app_id, False, "team ID"),
            (APPEX, "-", "ABCDE1234", app_id, False, "team ID"),
            (APPEX, "-", "ABCDE12345</string>", app_id, False, "team ID"),
            (APPEX, "-", "ABCDE12345", "com.example.<app>", False, "TUNNEL_APP_BUNDLE_ID"),
            (SYSEX, developer_id, "ABCDE12345", app_id, True, None),
            (SYSEX, "Apple Development", "ABCDE12345", app_id, True, None),
            (SYSEX, "-", "ABCDE12345", app_id, True, None),
            # The group and the Mach service are the team's, signed or not.
            (SYSEX, "-", "", app_id, False, "TUNNEL_DEVELOPMENT_TEAM"),
            (SYSEX, "", "", app_id, False, "TUNNEL_DEVELOPMENT_TEAM"),
            (SYSEX, "-", "ABCDE12345", "com.example.<app>", False, "TUNNEL_APP_BUNDLE_ID"),
            ("plug-in", "-", "ABCDE12345", app_id, False, "TUNNEL_EXTENSION_PACKAGING"),
        ]
        for n, (packaging, identity, team, app, written, named) in enumerate(cases):
            what = f"{packaging} signed with {identity!r}, team {team!r}, app {app!r}"
            output = Path(work) / f"{n}.entitlements"
            result = run_signing_script(args, bases.get(packaging, args.appex_entitlements),
                                        output, identity, team, bundle_id, app, packaging)
            check((result.returncode == 0) == written,
                  f"{what}: exit {result.returncode}\n{result.stderr}")
            check(output.exists() == written, f"{what}: file written: {output.exists()}")
            # CMake wraps its messages.
            messages = " ".join(result.stderr.split())
            if named:
                check(named in messages, f"{what}: messages do not name {named!r}:\n"
                      f"{result.stderr}")
            else:
                check(not messages, f"{what}: unexpected messages:\n{result.stderr}")
            if written and output.exists():
                expect_equal(load(output), signing_entitlements(packaging, team, bundle_id, app),
                             what)

        # The two files are made by different code from the same settings.
        output = Path(work) / "sysex.entitlements"
        result = run_signing_script(args, args.sysex_entitlements, output, "-", args.team,
                                    args.bundle_id, args.app_id, SYSEX)
        check(result.returncode == 0, f"sysex with the build's settings:\n{result.stderr}")
        if output.exists():
            check_mach_service_in_group(sysex_info, load(output), "sysex with the build's settings")

        bad_id = run_signing_script(args, args.appex_entitlements,
                                    Path(work) / "bad-id.entitlements", "-", "ABCDE12345",
                                    "com.example.<tunnel>", app_id, APPEX)
        check(bad_id.returncode != 0 and "TUNNEL_BUNDLE_ID" in bad_id.stderr,
              f"a bundle identifier with markup is refused:\n{bad_id.stderr}")


def check_bundle(args):
    bundle = Path(args.bundle)
    name = "PacketTunnel.appex" if args.packaging == APPEX else f"{args.bundle_id}.systemextension"
    expect_equal(bundle.name, name, "bundle name")
    info = check_info_plist(bundle / "Contents" / "Info.plist", args.packaging, args.bundle_id,
                            args.app_id, args.team, args.version, args.minimum_os)
    executable = bundle / "Contents" / "MacOS" / info.get("CFBundleExecutable", "")
    check(executable.is_file(), f"no executable {executable}")
    written = load(args.entitlements)
    expect_equal(written, signing_entitlements(args.packaging, args.team, args.bundle_id,
                                               args.app_id),
                 "entitlements the build wrote")
    expect_equal(load(args.signed), written, "entitlements in the signature")
    if args.packaging == SYSEX:
        check_mach_service_in_group(info, load(args.signed), "signed bundle")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    modes = parser.add_subparsers(dest="mode", required=True)
    for name in ("sources", "bundle"):
        mode = modes.add_parser(name)
        mode.add_argument("--bundle-id", required=True)
        mode.add_argument("--app-id", required=True)
        mode.add_argument("--version", required=True)
        mode.add_argument("--minimum-os", required=True)
    sources = modes.choices["sources"]
    sources.add_argument("--appex-info-plist", required=True)
    sources.add_argument("--sysex-info-plist", required=True)
    sources.add_argument("--team", required=True, help="the team the system extension's "
                         "Info.plist was filled with")
    sources.add_argument("--appex-entitlements", required=True)
    sources.add_argument("--sysex-entitlements", required=True)
    sources.add_argument("--cmake", required=True)
    sources.add_argument("--signing-script", required=True)
    sources.add_argument("--work-dir", required=True)
    bundle = modes.choices["bundle"]
    bundle.add_argument("--packaging", required=True, choices=(APPEX, SYSEX))
    bundle.add_argument("--bundle", required=True)
    bundle.add_argument("--entitlements", required=True, help="the file the build signed with")
    bundle.add_argument("--signed", required=True)
    bundle.add_argument("--team", default="")
    args = parser.parse_args()

    (check_sources if args.mode == "sources" else check_bundle)(args)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
