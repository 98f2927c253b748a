/*
 * Feeds a list of commands to one Python process and hands back its answers as lines. The commands
 * travel as standard input, the embedded script works through them in order, and its output is
 * split up again here. Because one process serves the whole list, the decoder and encoder tables
 * built by earlier commands shape the results of later ones; a new call starts with neither.
 */
#include "support/Http2Oracles.h"

#include <sstream>
#include <stdexcept>

#include "support/JwtOracle.h"

namespace qzv::test {

namespace {

// D and E replace the coder in use, while B, S and H work on the current one, so B before any D
// answers with an ERR line. D, E and S add no line unless they fail, which shifts the results that
// follow. Q and W code with a fresh coder and leave the tables of D and E alone. The used size
// counts 32 octets on top of each entry's name and value: a one-letter name with a one-letter
// value takes 34.
const char* const KOracleScript = R"PY(
import sys
from hpack import Encoder, Decoder, HeaderTuple, NeverIndexedHeaderTuple
from hpack.huffman import HuffmanEncoder
from hpack.huffman_constants import REQUEST_CODES, REQUEST_CODES_LENGTH
from hpack.huffman_table import decode_huffman
import hyperframe.frame as hf

def fields(hl):
    return ",".join(bytes(n).hex() + ":" + bytes(v).hex() for n, v in hl)

def table(t):
    entries = list(t.dynamic_entries)
    used = sum(len(n) + len(v) + 32 for n, v in entries)
    return "%d %d %s" % (t.maxsize, used, fields(entries))

def frames(data):
    result = []
    while data:
        f, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        f.parse_body(memoryview(data[9:9 + length]))
        result.append(f)
        data = data[9 + length:]
    return result

ATTRS = ("data", "pad_length", "depends_on", "stream_weight", "exclusive", "error_code",
         "promised_stream_id", "opaque_data", "last_stream_id", "additional_data", "window_increment")
CLASSES = {"DATA": hf.DataFrame, "HEADERS": hf.HeadersFrame, "PRIORITY": hf.PriorityFrame,
           "RST_STREAM": hf.RstStreamFrame, "PUSH_PROMISE": hf.PushPromiseFrame, "PING": hf.PingFrame,
           "GOAWAY": hf.GoAwayFrame, "WINDOW_UPDATE": hf.WindowUpdateFrame,
           "CONTINUATION": hf.ContinuationFrame}
BYTES = ("data", "opaque_data", "additional_data")

def show(f):
    out = ["type=" + type(f).__name__,
           "flags=" + ",".join(sorted(f.flags)), "stream=%d" % f.stream_id]
    for a in ATTRS:
        if hasattr(f, a):
            v = getattr(f, a)
            out.append(a + "=" + (bytes(v).hex() if isinstance(v, (bytes, memoryview)) else str(int(v))))
    return " ".join(out)

dec = enc = None
huffman = False
out = []
for line in sys.stdin.read().splitlines():
    op, _, arg = line.partition(" ")
    try:
        if op == "D":
            dec = Decoder(max_header_list_size=1 << 20)
            dec.max_allowed_table_size = int(arg)
            continue
        if op == "E":
            enc = Encoder()
            huffman = arg == "1"
            continue
        if op == "S":
            enc.header_table_size = int(arg)
            continue
        if op == "B":
            hl = dec.decode(bytes.fromhex(arg), raw=True)
            out.append("OK " + fields(hl) + " | " + table(dec.header_table))
        elif op == "H":
            hl = []
            for f in (arg.split(",") if arg else []):
                n, v, s = f.split(":")
                kind = NeverIndexedHeaderTuple if s == "1" else HeaderTuple
                hl.append(kind(bytes.fromhex(n), bytes.fromhex(v)))
            out.append("OK " + enc.encode(hl, huffman=huffman).hex() + " | " + table(enc.header_table))
        elif op == "U":
            out.append("OK " + HuffmanEncoder(REQUEST_CODES, REQUEST_CODES_LENGTH).encode(bytes.fromhex(arg)).hex())
        elif op == "X":
            out.append("OK " + decode_huffman(bytes.fromhex(arg)).hex())
        elif op == "P":
            out.append("OK " + " / ".join(show(f) for f in frames(bytes.fromhex(arg))))
        elif op == "Q":
            block = b"".join(bytes(f.data) for f in frames(bytes.fromhex(arg)))
            out.append("OK " + fields(Decoder(max_header_list_size=1 << 20).decode(block, raw=True)))
        elif op == "W":
            wanted = dict(kv.split("=", 1) for kv in arg.split(" "))
            f = CLASSES[wanted.pop("type")](int(wanted.pop("stream", "0")))
            for flag in filter(None, wanted.pop("flags", "").split(",")):
                f.flags.add(flag)
            if "hpack" in wanted:
                hl = [tuple(bytes.fromhex(p) for p in kv.split(":")) for kv in wanted.pop("hpack").split(",")]
                f.data = Encoder().encode(hl)
            for k, v in wanted.items():
                setattr(f, k, bytes.fromhex(v) if k in BYTES else (v == "1" if k == "exclusive" else int(v)))
            out.append("OK " + f.serialize().hex())
        else:
            out.append("ERR unknown command " + op)
    except Exception as e:
        out.append("ERR " + type(e).__name__)
print("\n".join(out))
)PY";

}  // namespace

// Results match commands by position only after the silent ones are left out: D, B, B gives two
// lines.
std::vector<std::string> RunHttp2Oracle(const std::vector<std::string>& aCommands) {
    std::string LInput;
    // The script splits its input at line ends, so a command must not contain one. An empty
    // command still counts and is answered as unknown.
    for (const std::string& C : aCommands) LInput += C + "\n";
    std::istringstream LOutput(RunPython(KOracleScript, LInput));
    std::vector<std::string> LResults;
    // An answer starts with OK or ERR and so is not empty. The blank line dropped here is what the
    // script prints when no command answered.
    for (std::string LLine; std::getline(LOutput, LLine);)
        if (!LLine.empty()) LResults.push_back(LLine);
    return LResults;
}

}  // namespace qzv::test
