# The permessage-deflate codec of python3-autobahn as the peer of a test:
# it inflates what the library deflated and deflates what the library is to
# inflate, message after message, keeping its context as the settings say.
#
# Standard input: a line with the number of jobs, then per job a line
#   <inflate|deflate> <peer_is_server> <server_no_context_takeover>
#   <client_no_context_takeover> <server_max_window_bits>
#   <client_max_window_bits> <message count>
# followed by one line of lower-case hex per message (an empty line for an
# empty message). Standard output: per job "ok <count>" and one hex line
# per result, or "error <text>" when the peer fails on the job.
import binascii
import sys

from autobahn.websocket.compress_deflate import PerMessageDeflate


def main():
    lines = sys.stdin.read().split("\n")
    at = 0
    jobs = int(lines[at])
    at += 1
    out = []
    for _ in range(jobs):
        op, is_server, snct, cnct, swb, cwb, count = lines[at].split()
        at += 1
        messages = [binascii.unhexlify(lines[at + i]) for i in range(int(count))]
        at += int(count)
        peer = PerMessageDeflate(is_server == "1", snct == "1", cnct == "1", int(swb), int(cwb), None)
        results = []
        try:
            for data in messages:
                if op == "inflate":
                    peer.start_decompress_message()
                    plain = peer.decompress_message_data(data)
                    # What the restored sync-flush tail still yields.
                    plain += peer._decompressor.decompress(b"\x00\x00\xff\xff")
                    results.append(plain)
                else:
                    peer.start_compress_message()
                    packed = peer.compress_message_data(data)
                    packed += peer.end_compress_message()
                    results.append(packed)
        except Exception as e:  # the peer's refusal is the test's finding
            out.append("error %s: %s" % (type(e).__name__, e))
            continue
        out.append("ok %d" % len(results))
        out.extend(binascii.hexlify(r).decode("ascii") for r in results)
    sys.stdout.write("\n".join(out) + "\n")


main()
