#!/usr/bin/env python3
"""A companion for tunnel-host in Python, standard library only.

It answers the ICMPv6 echo requests that reach it through the tunnel and
drops everything else. Each datagram from the relay is one IP packet, nothing
more; each reply goes back, as one IPv6 packet, to the address the request
came from: the relay's socket.

    python3 examples/echo.py --port 5555 [--relay-port R]
"""
import argparse
import signal
import socket
import struct
import sys

ICMPV6 = 58
ECHO_REQUEST, ECHO_REPLY = 128, 129


def checksum(source, destination, message):
    """The ICMPv6 checksum over the pseudo-header (addresses, length, next
    header) and the message: the field's value when the message holds zero
    there, and zero when the message holds a right one."""
    data = source + destination + struct.pack("!I3xB", len(message), ICMPV6) + message
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def reply_to(packet):
    """The echo reply to an echo request, or None for any other packet."""
    if len(packet) < 48 or packet[0] >> 4 != 6 or packet[6] != ICMPV6:
        return None
    # A packet whose length field disagrees with its size is not answered.
    if struct.unpack_from("!H", packet, 4)[0] != len(packet) - 40:
        return None
    source, destination, message = packet[8:24], packet[24:40], packet[40:]
    if message[0] != ECHO_REQUEST or message[1] != 0 or checksum(source, destination, message):
        return None
    answer = bytearray(struct.pack("!BBH", ECHO_REPLY, 0, 0) + message[4:])
    struct.pack_into("!H", answer, 2, checksum(destination, source, bytes(answer)))
    # Same flow label and payload length, hop limit 64, addresses swapped.
    return packet[:7] + bytes([64]) + destination + source + bytes(answer)


def main():
    parser = argparse.ArgumentParser(description="Answers ICMPv6 echo requests through the tunnel.")
    parser.add_argument("--port", type=int, required=True,
                        help="UDP port to listen on at 127.0.0.1 (tunnel-host --port; 0: any free one)")
    parser.add_argument("--relay-port", type=int, default=0,
                        help="answer only datagrams from 127.0.0.1 at this port (tunnel-host --relay-port)")
    arguments = parser.parse_args()

    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.1", arguments.port))
    print(f"echo.py: listening on 127.0.0.1:{relay.getsockname()[1]}", file=sys.stderr, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    answered = dropped = 0
    try:
        while True:
            # The relay never sends more than the tunnel's MTU + 40 bytes; 65535 holds any datagram.
            packet, sender = relay.recvfrom(65535)
            if arguments.relay_port and sender != ("127.0.0.1", arguments.relay_port):
                dropped += 1
                continue
            answer = reply_to(packet)
            if answer is None:
                dropped += 1
                continue
            relay.sendto(answer, sender)
            answered += 1
    except KeyboardInterrupt:
        pass
    finally:
        print(f"echo.py: {answered} echo requests answered, {dropped} other datagrams dropped",
              file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
