#!/usr/bin/env python3
"""The extension's Info.plist and entitlements, read as the system reads them, in both
packagings (app extension and system extension).

sources: both Info.plist templates as CMake fills them, the entitlements in the tree, and the
entitlements SigningEntitlements.cmake writes for signing the extension and the containing app
(run with `cmake -P`), with its refusals. Runs in every build.

bundle: a built and signed bundle on a Mac: its name, its Info.plist, the entitlements the build
wrote, and those the signature holds (as `codesign -d --entitlements - --xml` prints them), whose
Network Extension value must be the one the signing identity's distribution is granted.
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
INSTALL_KEY = "com.apple.developer.system-extension.install"
APPEX, SYSEX = "app-extension", "system-extension"
PACKET_TUNNEL = "com.apple.networkextension.packet-tunnel"
DEVELOPMENT, APP_STORE, DEVELOPER_ID = "development", "app-store", "developer-id"
REPO = Path(__file__).resolve().parents[2]


# The Network Extension value is not in the tree: it follows the signing.
def base_entitlements():
    return {
        "com.apple.security.app-sandbox": True,
        # A sandboxed process needs both to send and receive UDP.
        "com.apple.security.network.client": True,
        "com.apple.security.network.server": True,
    }


def app_base_entitlements(packaging):
    return {INSTALL_KEY: True} if packaging == SYSEX else {}


def network_extension_value(distribution):
    """What a profile of that distribution grants: Developer ID has a value of its own."""
    if distribution == DEVELOPER_ID:
        return "packet-tunnel-provider-systemextension"
    return "packet-tunnel-provider"


def identity_distribution(identity):
    """The distribution an identity's name shows (codesign's Authority or the build's identity),
    None when it shows none: ad hoc, unsigned, a SHA-1."""
    if identity.startswith("Developer ID"):
        return DEVELOPER_ID
    if re.match(r"(Apple Distribution|3rd Party Mac Developer|Mac App Distribution)", identity):
        return APP_STORE
    if re.match(r"(Apple Development|Mac Developer)", identity):
        return DEVELOPMENT
    return None


def distribution_of(identity, chosen, packaging):
    """(distribution, None), or (None, why it cannot run)."""
    shown = identity_distribution(identity)
    if chosen and chosen not in (DEVELOPMENT, APP_STORE, DEVELOPER_ID):
        return None, f"unknown distribution {chosen!r}"
    if chosen and shown and network_extension_value(chosen) != network_extension_value(shown):
        return None, (f"signed by {identity!r} ({shown}) but built for {chosen}: the bundles ask "
                      f"for {network_extension_value(chosen)}, which no {shown} profile grants")
    distribution = chosen or shown or DEVELOPMENT
    if distribution == DEVELOPER_ID and packaging == APPEX:
        return None, ("a packet-tunnel app extension signed with Developer ID never loads: "
                      "outside the store the provider must be a system extension")
    return distribution, None


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def expect_equal(actual, expected, what):
    check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def check_info_plist(path, packaging, bundle_id, app_id, team, version, minimum_os,
                     bundle_version=None):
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
        # Without it the system refuses to activate the extension.
        usage = info.get("NSSystemExtensionUsageDescription")
        check(isinstance(usage, str) and len(usage.split()) >= 3,
              f"{what}: NSSystemExtensionUsageDescription is {usage!r}, not a sentence")
        # The bundle is <bundle id>.systemextension, and CMake names the executable as it.
        executable, package_type = bundle_id, "SYSX"
    expect_equal(info.get("CFBundleIdentifier"), bundle_id, f"{what}: CFBundleIdentifier")
    expect_equal(info.get("CFBundleExecutable"), executable, f"{what}: CFBundleExecutable")
    expect_equal(info.get("CFBundlePackageType"), package_type, f"{what}: CFBundlePackageType")
    expect_equal(info.get("CFBundleShortVersionString"), version,
                 f"{what}: CFBundleShortVersionString")
    # The build's own number: the system replaces an active system extension only with one of
    # another version.
    expect_equal(info.get("CFBundleVersion"), bundle_version or version,
                 f"{what}: CFBundleVersion")
    check(re.fullmatch(r"[0-9]+(\.[0-9]+){0,2}", str(info.get("CFBundleVersion"))),
          f"{what}: CFBundleVersion is not one to three numbers joined by dots")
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


def signing_entitlements(packaging, team, bundle_id, app_id, distribution):
    expected = base_entitlements()
    expected[NE_KEY] = [network_extension_value(distribution)]
    if packaging == SYSEX:
        expected[GROUPS_KEY] = [f"{team}.{app_id}"]
    if team:
        expected[APP_ID_KEY] = f"{team}.{bundle_id}"
        expected[TEAM_KEY] = team
    return expected


def app_signing_entitlements(packaging, team, app_id, distribution):
    expected = app_base_entitlements(packaging)
    expected[NE_KEY] = [network_extension_value(distribution)]
    if team:
        expected[APP_ID_KEY] = f"{team}.{app_id}"
        expected[TEAM_KEY] = team
    return expected


def run_signing_script(args, base, output, identity, team, bundle_id, app_id, packaging,
                       distribution="", for_app=False):
    return subprocess.run(
        [args.cmake, f"-DBASE={base}", f"-DOUTPUT={output}", f"-DIDENTITY={identity}",
         f"-DTEAM={team}", f"-DBUNDLE_ID={bundle_id}", f"-DAPP_ID={app_id}",
         f"-DPACKAGING={packaging}", f"-DDISTRIBUTION={distribution}"]
        + (["-DFOR=app"] if for_app else []) + ["-P", args.signing_script],
        capture_output=True, text=True)


def check_sources(args):
    bases = {APPEX: args.appex_entitlements, SYSEX: args.sysex_entitlements}
    app_bases = {APPEX: args.app_appex_entitlements, SYSEX: args.app_sysex_entitlements}
    for packaging in (APPEX, SYSEX):
        expect_equal(load(bases[packaging]), base_entitlements(),
                     f"{packaging}: entitlements in the tree")
        expect_equal(load(app_bases[packaging]), app_base_entitlements(packaging),
                     f"{packaging}: the app's entitlements in the tree")
    check_info_plist(args.appex_info_plist, APPEX, args.bundle_id, args.app_id, None,
                     args.version, args.minimum_os, args.bundle_version)
    sysex_info = check_info_plist(args.sysex_info_plist, SYSEX, args.bundle_id, args.app_id,
                                  args.team, args.version, args.minimum_os, args.bundle_version)

    bundle_id, app_id = "com.example.app.tunnel", "com.example.app"
    developer_id = "Developer ID Application: Someone (ABCDE12345)"
    development = "Apple Development: Someone (ABCDE12345)"
    app_store = "Apple Distribution: Someone (ABCDE12345)"
    sha1 = "0123456789ABCDEF0123456789ABCDEF01234567"
    with tempfile.TemporaryDirectory(dir=args.work_dir) as work:
        # (packaging, identity, TUNNEL_DISTRIBUTION, team, app id, the distribution signed for
        # or None when refused, what the messages must name: None for no message at all)
        cases = [
            (APPEX, "Apple Development", "", "ABCDE12345", app_id, DEVELOPMENT, None),
            (APPEX, app_store, "", "ABCDE12345", app_id, APP_STORE, None),
            (APPEX, "Apple Development", APP_STORE, "ABCDE12345", app_id, APP_STORE, None),
            (APPEX, "-", "", "ABCDE12345", app_id, DEVELOPMENT, None),
            (APPEX, "-", "", "", app_id, DEVELOPMENT, None),
            (APPEX, "", "", "", app_id, DEVELOPMENT, None),
            (APPEX, "Apple Development", "", "", app_id, None, "TUNNEL_DEVELOPMENT_TEAM"),
            (APPEX, development, "", "", app_id, None, "TUNNEL_DEVELOPMENT_TEAM"),
            # Never loads: refused, whether the identity or the setting says Developer ID.
            (APPEX, developer_id, "", "ABCDE12345", app_id, None, "TUNNEL_EXTENSION_PACKAGING"),
            (APPEX, "-", DEVELOPER_ID, "ABCDE12345", app_id, None, "TUNNEL_EXTENSION_PACKAGING"),
            (APPEX, "-", "", "abcde12345", app_id, None, "team ID"),
            (APPEX, "-", "", "ABCDE1234", app_id, None, "team ID"),
            (APPEX, "-", "", "ABCDE12345</string>", app_id, None, "team ID"),
            (APPEX, "-", "", "ABCDE12345", "com.example.<app>", None, "TUNNEL_APP_BUNDLE_ID"),
            (SYSEX, developer_id, "", "ABCDE12345", app_id, DEVELOPER_ID, None),
            # Development-signed system extensions carry the development value.
            (SYSEX, "Apple Development", "", "ABCDE12345", app_id, DEVELOPMENT, None),
            (SYSEX, development, "", "ABCDE12345", app_id, DEVELOPMENT, None),
            (SYSEX, "-", "", "ABCDE12345", app_id, DEVELOPMENT, None),
            # The identity's name shows nothing: the setting decides.
            (SYSEX, "-", DEVELOPER_ID, "ABCDE12345", app_id, DEVELOPER_ID, None),
            (SYSEX, sha1, DEVELOPER_ID, "ABCDE12345", app_id, DEVELOPER_ID, None),
            (SYSEX, sha1, "", "ABCDE12345", app_id, DEVELOPMENT, None),
            # A setting that contradicts the identity asks for a value no profile grants.
            (SYSEX, "Apple Development", DEVELOPER_ID, "ABCDE12345", app_id, None,
             "TUNNEL_DISTRIBUTION"),
            (SYSEX, developer_id, DEVELOPMENT, "ABCDE12345", app_id, None, "TUNNEL_DISTRIBUTION"),
            (SYSEX, developer_id, APP_STORE, "ABCDE12345", app_id, None, "TUNNEL_DISTRIBUTION"),
            (SYSEX, "-", "enterprise", "ABCDE12345", app_id, None, "TUNNEL_DISTRIBUTION"),
            # The group and the Mach service are the team's, signed or not.
            (SYSEX, "-", "", "", app_id, None, "TUNNEL_DEVELOPMENT_TEAM"),
            (SYSEX, "", "", "", app_id, None, "TUNNEL_DEVELOPMENT_TEAM"),
            (SYSEX, "-", "", "ABCDE12345", "com.example.<app>", None, "TUNNEL_APP_BUNDLE_ID"),
            ("plug-in", "-", "", "ABCDE12345", app_id, None, "TUNNEL_EXTENSION_PACKAGING"),
        ]
        for n, (packaging, identity, chosen, team, app, signed_for, named) in enumerate(cases):
            what = (f"{packaging} signed with {identity!r} for {chosen!r}, team {team!r}, "
                    f"app {app!r}")
            written = signed_for is not None
            # The check of built bundles reads identity and setting as the build does.
            if packaging in (APPEX, SYSEX) and \
                    named in (None, "TUNNEL_EXTENSION_PACKAGING", "TUNNEL_DISTRIBUTION"):
                expect_equal(distribution_of(identity, chosen, packaging)[0], signed_for,
                             f"{what}: distribution_of")
            for for_app in (False, True):
                who = f"{what}, {'app' if for_app else 'extension'}"
                output = Path(work) / f"{n}-{int(for_app)}.entitlements"
                base = (app_bases if for_app else bases).get(packaging, args.appex_entitlements)
                result = run_signing_script(args, base, output, identity, team, bundle_id, app,
                                            packaging, chosen, for_app)
                check((result.returncode == 0) == written,
                      f"{who}: exit {result.returncode}\n{result.stderr}")
                check(output.exists() == written, f"{who}: file written: {output.exists()}")
                # CMake wraps its messages.
                messages = " ".join(result.stderr.split())
                if named:
                    check(named in messages, f"{who}: messages do not name {named!r}:\n"
                          f"{result.stderr}")
                else:
                    check(not messages, f"{who}: unexpected messages:\n{result.stderr}")
                if written and output.exists():
                    expected = (app_signing_entitlements(packaging, team, app, signed_for)
                                if for_app else
                                signing_entitlements(packaging, team, bundle_id, app, signed_for))
                    expect_equal(load(output), expected, who)

        # The two files are made by different code from the same settings.
        output = Path(work) / "sysex.entitlements"
        result = run_signing_script(args, args.sysex_entitlements, output, "-", args.team,
                                    args.bundle_id, args.app_id, SYSEX, DEVELOPER_ID)
        check(result.returncode == 0, f"sysex with the build's settings:\n{result.stderr}")
        if output.exists():
            check_mach_service_in_group(sysex_info, load(output), "sysex with the build's settings")

        check_bundle_check(args, Path(work))
        check_signing_refusals(args, Path(work))

        bad_id = run_signing_script(args, args.appex_entitlements,
                                    Path(work) / "bad-id.entitlements", "-", "ABCDE12345",
                                    "com.example.<tunnel>", app_id, APPEX)
        check(bad_id.returncode != 0 and "TUNNEL_BUNDLE_ID" in bad_id.stderr,
              f"a bundle identifier with markup is refused:\n{bad_id.stderr}")


def check_signing_refusals(args, work):
    """Signings that build but cannot run, refused when configuring: a real identity outside
    Xcode without the profile that grants the restricted Network Extension entitlement, and
    Developer ID through Xcode's automatic signing."""
    development = "Apple Development: Someone (ABCDE12345)"
    developer_id = "Developer ID Application: Someone (ABCDE12345)"
    # (packaging, identity, extra settings, what the refusal names or None when accepted)
    cases = [
        (APPEX, development, ["-DPROFILE="], "PROFILE"),
        (APPEX, "Apple Development", ["-DPROFILE="], "PROFILE"),
        (APPEX, development, ["-DPROFILE=ext.provisionprofile"], None),
        (APPEX, "-", ["-DPROFILE="], None),
        (APPEX, "", ["-DPROFILE="], None),
        (SYSEX, developer_id, ["-DGENERATOR=Xcode"], "Ninja"),
        (SYSEX, "-", ["-DGENERATOR=Xcode", f"-DDISTRIBUTION={DEVELOPER_ID}"], "Ninja"),
        (SYSEX, development, ["-DGENERATOR=Xcode"], None),
    ]
    for n, (packaging, identity, extra, named) in enumerate(cases):
        what = f"signing refusal: {packaging} signed by {identity!r} with {extra}"
        result = subprocess.run(
            [args.cmake, f"-DBASE={args.appex_entitlements if packaging == APPEX else args.sysex_entitlements}",
             f"-DOUTPUT={work / f'refusal-{n}.entitlements'}", f"-DIDENTITY={identity}",
             "-DTEAM=ABCDE12345", "-DBUNDLE_ID=com.example.app.tunnel",
             "-DAPP_ID=com.example.app", f"-DPACKAGING={packaging}"] + extra
            + ["-P", args.signing_script], capture_output=True, text=True)
        messages = " ".join(result.stderr.split())
        if named:
            check(result.returncode != 0 and named in messages,
                  f"{what}: not refused naming {named!r}: exit {result.returncode}\n{result.stderr}")
        else:
            check(result.returncode == 0, f"{what}: refused:\n{result.stderr}")


def check_bundle_check(args, work):
    """The check of built bundles, on bundles made up here from the build's files: the
    Network Extension value the signature holds against the identity that signed it."""
    global failures
    developer_id = "Developer ID Application: Someone (ABCDE12345)"
    development = "Apple Development: Someone (ABCDE12345)"
    sysex_value = network_extension_value(DEVELOPER_ID)
    # (packaging, signing identity, TUNNEL_DISTRIBUTION, the build's distribution, the value the
    # signature holds instead of the build's (None: the build's), what the failure names)
    cases = [
        (SYSEX, developer_id, "", DEVELOPER_ID, None, None),
        (SYSEX, development, "", DEVELOPMENT, None, None),
        (SYSEX, "-", DEVELOPER_ID, DEVELOPER_ID, None, None),
        (APPEX, development, "", DEVELOPMENT, None, None),
        # A development signature with the Developer ID value: what every system extension
        # carried before the value followed the signing.
        (SYSEX, development, "", DEVELOPMENT, sysex_value, NE_KEY),
        (SYSEX, development, DEVELOPER_ID, DEVELOPER_ID, None, "no development profile grants"),
        (APPEX, developer_id, "", DEVELOPMENT, None, "never loads"),
    ]
    for n, (packaging, identity, chosen, built_for, signed_value, named) in enumerate(cases):
        what = f"bundle check: {packaging} signed by {identity!r} for {chosen!r}"
        name = "PacketTunnel.appex" if packaging == APPEX else f"{args.bundle_id}.systemextension"
        bundle = work / f"bundle-{n}" / name
        (bundle / "Contents" / "MacOS").mkdir(parents=True)
        source = args.appex_info_plist if packaging == APPEX else args.sysex_info_plist
        info = load(source)
        (bundle / "Contents" / "Info.plist").write_bytes(Path(source).read_bytes())
        (bundle / "Contents" / "MacOS" / info["CFBundleExecutable"]).write_bytes(b"")
        written = work / f"bundle-{n}.entitlements"
        team = args.team
        with open(written, "wb") as f:
            plistlib.dump(signing_entitlements(packaging, team, args.bundle_id, args.app_id,
                                               built_for), f)
        signed = load(written)
        if signed_value:
            signed[NE_KEY] = [signed_value]
        signed_path = work / f"bundle-{n}.signed"
        with open(signed_path, "wb") as f:
            plistlib.dump(signed, f)
        outer, failures = failures, []
        check_bundle(argparse.Namespace(
            bundle=str(bundle), packaging=packaging, bundle_id=args.bundle_id,
            app_id=args.app_id, team=team, version=args.version, minimum_os=args.minimum_os,
            bundle_version=args.bundle_version,
            entitlements=str(written), signed=str(signed_path), identity=identity,
            distribution=chosen))
        found, failures = failures, outer
        if named:
            check(any(named in f for f in found), f"{what}: not refused: {found}")
        else:
            check(not found, f"{what}: {found}")


def check_bundle(args):
    bundle = Path(args.bundle)
    name = "PacketTunnel.appex" if args.packaging == APPEX else f"{args.bundle_id}.systemextension"
    expect_equal(bundle.name, name, "bundle name")
    info = check_info_plist(bundle / "Contents" / "Info.plist", args.packaging, args.bundle_id,
                            args.app_id, args.team, args.version, args.minimum_os,
                            args.bundle_version)
    executable = bundle / "Contents" / "MacOS" / info.get("CFBundleExecutable", "")
    check(executable.is_file(), f"no executable {executable}")
    distribution, refusal = distribution_of(args.identity, args.distribution, args.packaging)
    check(refusal is None, f"{args.packaging}: {refusal}")
    if distribution is None:
        return
    signed = load(args.signed)
    expect_equal(signed.get(NE_KEY), [network_extension_value(distribution)],
                 f"signed {NE_KEY} (signed by {args.identity!r}, for {distribution})")
    written = load(args.entitlements)
    expect_equal(written, signing_entitlements(args.packaging, args.team, args.bundle_id,
                                               args.app_id, distribution),
                 "entitlements the build wrote")
    expect_equal(signed, written, "entitlements in the signature")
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
        mode.add_argument("--bundle-version", help="CFBundleVersion (default: --version)")
        mode.add_argument("--minimum-os", required=True)
    sources = modes.choices["sources"]
    sources.add_argument("--appex-info-plist", required=True)
    sources.add_argument("--sysex-info-plist", required=True)
    sources.add_argument("--team", required=True, help="the team the system extension's "
                         "Info.plist was filled with")
    sources.add_argument("--appex-entitlements", required=True)
    sources.add_argument("--sysex-entitlements", required=True)
    sources.add_argument("--app-appex-entitlements",
                         default=str(REPO / "app" / "PacketTunnelApp-app-extension.entitlements"))
    sources.add_argument("--app-sysex-entitlements",
                         default=str(REPO / "app" / "PacketTunnelApp-system-extension.entitlements"))
    sources.add_argument("--cmake", required=True)
    sources.add_argument("--signing-script", required=True)
    sources.add_argument("--work-dir", required=True)
    bundle = modes.choices["bundle"]
    bundle.add_argument("--packaging", required=True, choices=(APPEX, SYSEX))
    bundle.add_argument("--bundle", required=True)
    bundle.add_argument("--entitlements", required=True, help="the file the build signed with")
    bundle.add_argument("--signed", required=True)
    bundle.add_argument("--team", default="")
    bundle.add_argument("--identity", required=True,
                        help="who signed it: codesign's first Authority, \"-\" for ad hoc")
    bundle.add_argument("--distribution", default="",
                        help="the build's TUNNEL_DISTRIBUTION, when it was set")
    args = parser.parse_args()

    (check_sources if args.mode == "sources" else check_bundle)(args)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
