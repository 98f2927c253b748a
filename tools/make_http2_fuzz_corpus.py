#!/usr/bin/env python3
"""Writes the seed inputs of the HTTP/2 fuzz targets into fuzz/corpus/<target>/,
each file named by the SHA-256 of its octets (see the input formats at the top
of fuzz/qzvHTTP2_HPACK_fuzz.cpp and fuzz/qzvHTTP2_Frame_fuzz.cpp). Standard
library only; run from the project folder."""
import hashlib
import os

# RFC 7541 Appendix C.3 to C.6: request and response blocks.
APPENDIX_C = [
    ["828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
     "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"],
    ["828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
     "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"],
    ["4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e17687474"
     "70733a2f2f7777772e6578616d706c652e636f6d", "4803333037c1c0bf",
     "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d41534"
     "44a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31"],
    ["488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae"
     "82ae43d3", "4883640effc1c0bf",
     "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960"
     "d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"],
]


def blocks(settings, hex_blocks):
    out = bytes([settings])
    for h in hex_blocks:
        b = bytes.fromhex(h)
        out += bytes([len(b)]) + b
    return out


def write(target, data):
    folder = os.path.join("fuzz", "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha256(data).hexdigest()), "wb") as f:
        f.write(data)


for i, seq in enumerate(APPENDIX_C):
    write("hpack_decode", blocks(0x00 | (i % 3) | (0x20 if i % 2 else 0x08), seq))
# Size updates, never-indexed and without-indexing literals, small limits.
write("hpack_decode", blocks(0x04, ["3fe11f82", "2082", "100870617373776f726406736563726574",
                                    "040c2f73616d706c652f70617468", "3f45400161016282be"]))
write("hpack_decode", bytes([0x12, 0xFF]) + bytes.fromhex("4003626967") + bytes.fromhex("7f8926") + b"x" * 5000)

REQUEST = bytes.fromhex("828784410f7777772e6578616d706c652e636f6d")
RESPONSE = bytes.fromhex("88")
FRAMES = {
    "frame_data": [(0x01, 1, b"hello"), (0x09, 3, b"\x02abc\x00\x00"), (0x08, 1, b"\x00")],
    "frame_headers": [(0x05, 1, REQUEST), (0x2c, 3, b"\x02\x80\x00\x00\x01\x10" + REQUEST + b"\x00\x00"),
                      (0x04, 0x81, RESPONSE)],
    "frame_priority": [(0, 1, bytes.fromhex("800000030f"))],
    "frame_rst_stream": [(0, 1, bytes.fromhex("00000008"))],
    "frame_push_promise": [(0x04, 1, bytes.fromhex("00000002") + REQUEST),
                           (0x0c, 1, bytes.fromhex("0100000004") + REQUEST + b"\x00")],
    "frame_ping": [(0x01, 0, bytes.fromhex("0102030405060708"))],
    "frame_goaway": [(0, 0, bytes.fromhex("00000003000000016279652e"))],
    "frame_window_update": [(0, 1, bytes.fromhex("0000ffff"))],
    "frame_continuation": [(0x04, 1, RESPONSE)],
}
for target, seeds in FRAMES.items():
    for flags, stream, payload in seeds:
        write(target, bytes([flags, stream]) + payload)
