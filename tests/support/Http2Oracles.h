// Debian's python3-hpack and python3-hyperframe (run by /usr/bin/python3) as
// independent coders of HPACK header blocks and HTTP/2 frames. Octets travel
// as lower-case hex. Raises std::runtime_error when the interpreter fails.
#pragma once

#include <string>
#include <vector>

namespace qzv::test {

// Runs the commands in order in one interpreter and returns one result line
// per command that answers ("OK ..." or "ERR <exception class>"):
//   D <limit>        a new decoder whose size updates may reach <limit>
//   B <block>        decode with it: "OK name:value,... | max used name:value,..."
//                    (the fields, then its dynamic table, newest first)
//   E <0|1>          a new encoder, Huffman-coding never or always
//   S <size>         the encoder's table size (announced in its next block)
//   H name:value:s,...  encode the fields (s 1: never indexed):
//                    "OK <block> | max used name:value,..."
//   U <octets>       Huffman-code the octets: "OK <code>"
//   X <code>         Huffman-decode: "OK <octets>"
//   P <frames>       parse each frame: "OK type=... flags=A,B stream=N key=value ..."
//                    per frame, joined by " / "
//   Q <frames>       the header block carried by HEADERS or PUSH_PROMISE and
//                    CONTINUATION frames, decoded: "OK name:value,..."
//   W key=value ...  build one frame (type=DATA|HEADERS|..., stream=, flags=A,B,
//                    and the frame's fields; hpack=name:value,... codes a
//                    header block into data): "OK <frame>"
std::vector<std::string> RunHttp2Oracle(const std::vector<std::string>& aCommands);

}  // namespace qzv::test
