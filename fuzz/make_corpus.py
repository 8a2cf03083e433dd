#!/usr/bin/env python3
"""Writes the hand-made starting inputs of every fuzz target into fuzz/corpus/<target>/.

Run it again after changing a target's input format; libFuzzer grows its own
corpus from these in a scratch directory (scripts/fuzz), never here.
"""
import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    directory = HERE / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# start_options: see the input format at the top of StartOptionsFuzz.cpp.
KEYS = {"address": 0, "prefixLength": 1, "mtu": 2, "port": 3, "MTU": 4, "Address": 5,
        "extra": 6, "": 7}


def key(name):
    if name in KEYS:
        return bytes([KEYS[name]])
    raw = name.encode()
    return bytes([8, len(raw)]) + raw


def text(kind, value):
    raw = value if isinstance(value, bytes) else value.encode()
    return bytes([kind, len(raw)]) + raw


def signed(v):
    return bytes([1]) + struct.pack("<q", v)


def unsigned(v):
    return bytes([2]) + struct.pack("<Q", v)


def floating(v):
    return bytes([3]) + struct.pack("<d", v)


def small(v):
    return bytes([7]) + struct.pack("<h", v)


def nested(entries):
    return bytes([6]) + dictionary(entries)


def dictionary(entries):
    return bytes([len(entries)]) + b"".join(key(k) + v for k, v in entries)


def start(entries, nil=False, refuse=False, refusal_code=None):
    out = bytes([(1 if nil else 0) | (2 if refuse else 0)]) + dictionary(entries)
    if refuse:
        out += struct.pack("<q", refusal_code or 0)
    return out


def starts(*parts):
    return bytes([len(parts) - 1]) + b"".join(parts)


VALID = [("address", text(0, "fd00::2")), ("prefixLength", small(64)), ("mtu", small(1400)),
         ("port", small(5555))]


def replaced(name, value):
    return [(k, value if k == name else v) for k, v in VALID]


write("start_options", "valid", starts(start(VALID)))
write("start_options", "nil", starts(start([], nil=True)))
write("start_options", "empty", starts(start([])))
write("start_options", "host-refuses", starts(start(VALID, refuse=True, refusal_code=22)))
write("start_options", "port-above-16-bits", starts(start(replaced("port", signed(70000)))))
write("start_options", "port-negative", starts(start(replaced("port", signed(-1)))))
write("start_options", "every-number-kind", starts(start(
    [("address", text(0, "2001:db8::1")), ("prefixLength", unsigned(48)),
     ("mtu", floating(1280.0)), ("port", signed(9))])))
write("start_options", "fraction-and-huge", starts(start(
    replaced("mtu", floating(1400.5)) + [("extra", unsigned(2**63))])))
write("start_options", "other-kinds", starts(start(
    [("address", text(4, b"\xfd\x00")), ("prefixLength", text(5, "true")),
     ("mtu", text(0, "1400")), ("port", small(1)), ("extra", nested(VALID))])))
write("start_options", "wrong-case-keys", starts(start(
    [("Address", text(0, "fd00::2")), ("prefixLength", small(64)), ("MTU", small(1400)),
     ("port", small(1))])))
write("start_options", "restart", starts(start(VALID), start(replaced("port", small(7))),
                                         start(replaced("prefixLength", signed(300)))))
write("start_options", "not-an-address", starts(start(
    replaced("address", text(0, "fd00::2\n\x00x")) + [("odd \"key\"", text(0, "\x7f"))])))

# network_address: 8 bytes of prefix length, little-endian, then the text.
for name, prefix, address in [
        ("slash64", 64, "fd00::2"), ("odd-bits", 13, "ffff:ffff::1"),
        ("all-ones", 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
        ("negative", -5, "2001:db8::1"), ("int64-min", -2**63, "fd00::1"),
        ("above-128", 2**63 - 1, "::ffff:192.0.2.1"), ("zero", 0, "::"),
        ("not-an-address", 7, "fd00::g"), ("scope", 10, "fe80::1%eth0"),
        ("embedded-nul", 64, "fd00::1\0junk"), ("empty", 64, "")]:
    write("network_address", name, struct.pack("<q", prefix) + address.encode())

# command_line: the arguments after the program name, separated by NUL bytes.
OPTIONS = json.dumps({"address": "fd00::2", "prefixLength": 64, "mtu": 1400, "port": 5555})
for name, arguments in [
        ("flags", ["--address", "fd00::2", "--prefix-length", "64", "--mtu", "1400",
                   "--port", "5555"]),
        ("equals", ["--ifname=tun7", "--address=fd00::2", "--port=-1"]),
        ("options", ["--ifname", "tun7", "--options", OPTIONS]),
        ("options-and-flag", ["--options", "{}", "--mtu", "1"]),
        ("bad-number", ["--port", "55x"]), ("bad-ifname", ["--ifname", "a/b"]),
        ("help", ["--help"]), ("unknown", ["--verbose", "x"])]:
    write("command_line", name, "\0".join(arguments))

# options_json: the text given to --options.
for name, document in [
        ("typical", OPTIONS),
        ("every-kind", '{"s": "x\\u0000y", "i": -3, "u": 18446744073709551615, "f": 1.5e300,'
                       ' "t": true, "n": null, "a": [1, [2, {}]], "o": {"k": "v"}}'),
        ("depth-64", '{"a":' + "[" * 63 + "]" * 63 + "}"),
        ("depth-65", '{"a":' + "[" * 64 + "]" * 64 + "}"),
        ("brackets-in-string", '{"a": "[[[[{{{{"}'),
        ("not-an-object", "[1, 2]"), ("invalid", '{"a": }'), ("duplicate", '{"a": 1, "a": "b"}')]:
    write("options_json", name, document)


# echo_reply: one datagram as tunnel-echo receives it.
def checksum(source, destination, next_header, message):
    data = source + destination + struct.pack(">IxxxB", len(message), next_header) + message
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv6(next_header, source, destination, payload, checksum_at, padding=b""):
    payload = bytearray(payload)
    value = checksum(source, destination, next_header, bytes(payload))
    payload[checksum_at:checksum_at + 2] = struct.pack(">H", value)
    header = struct.pack(">IHBB", 6 << 28, len(payload), next_header, 255)
    return header + source + destination + bytes(payload) + padding


HOST = bytes.fromhex("fd000000000000000000000000000002")
PEER = bytes.fromhex("fd000000000000000000000000000001")
icmp = bytes([128, 0, 0, 0, 0x12, 0x34, 0, 1]) + b"abcde"
udp = struct.pack(">HHHH", 40000, 7, 11, 0) + b"xyz"
write("echo_reply", "icmp-echo", ipv6(58, HOST, PEER, icmp, 2))
write("echo_reply", "icmp-echo-padded", ipv6(58, HOST, PEER, icmp, 2, padding=b"\0" * 6))
write("echo_reply", "udp-echo", ipv6(17, HOST, PEER, udp, 6))
write("echo_reply", "udp-other-port", ipv6(17, HOST, PEER, struct.pack(">HHHH", 1, 9, 8, 0), 6))
write("echo_reply", "bad-checksum", ipv6(58, HOST, PEER, icmp, 2)[:-1] + b"f")
write("echo_reply", "truncated", ipv6(17, HOST, PEER, udp, 6)[:45])
write("echo_reply", "ipv4", bytes([0x45]) + bytes(39))


# link_watch: the index (7), where to cut, then a datagram of netlink messages.
def align4(data):
    return data + b"\0" * (-len(data) % 4)


def attribute(kind, payload):
    return align4(struct.pack("<HH", 4 + len(payload), kind) + payload)


def message(kind, header, *attributes):
    body = align4(header) + b"".join(attributes)
    return struct.pack("<IHHII", 16 + len(body), kind, 0, 0, 0) + body


def link(index, flags):
    return struct.pack("<BBHiII", 0, 0, 0, index, flags, 0)


def address_header(family, index, prefix):
    return struct.pack("<BBBBI", family, prefix, 0, 0, index)


def route_header(prefix, table):
    return struct.pack("<BBBBBBBBI", 10, prefix, 0, 0, table, 0, 0, 0, 0)


FD00_2 = bytes.fromhex("fd000000000000000000000000000002")
FD00 = bytes.fromhex("fd000000000000000000000000000000")
RTM_NEWLINK, RTM_DELLINK, RTM_DELADDR, RTM_DELROUTE = 16, 17, 21, 25
IFLA_IFNAME, IFLA_NEW_NETNSID, IFA_ADDRESS, IFA_LOCAL, RTA_DST, RTA_OIF, RTA_TABLE = 3, 45, 1, 2, 1, 4, 15
EVENTS = b"".join([
    message(RTM_NEWLINK, link(7, 1), attribute(IFLA_IFNAME, b"tun0\0")),
    message(RTM_DELADDR, address_header(10, 7, 64), attribute(IFA_LOCAL, FD00_2),
            attribute(IFA_ADDRESS, FD00_2)),
    message(RTM_DELROUTE, route_header(64, 254), attribute(RTA_DST, FD00),
            attribute(RTA_OIF, struct.pack("<I", 7)), attribute(RTA_TABLE, struct.pack("<I", 254))),
    message(RTM_DELLINK, link(7, 0), attribute(IFLA_NEW_NETNSID, struct.pack("<i", 1))),
])
write("link_watch", "events", bytes([7]) + struct.pack("<H", 100) + EVENTS)
write("link_watch", "cut-in-an-attribute", bytes([7]) + struct.pack("<H", 30) + EVENTS)
write("link_watch", "other-interface", bytes([8]) + struct.pack("<H", 0xffff) + EVENTS)
