// HPACK encoding and decoding beside nghttp2's deflater and inflater, over
// recorded header lists (bench/data: the requests of a browser visiting a
// news site and the responses), each sequence on one connection-long table
// of 4096 octets, Huffman coding where it is shorter on both sides.
//
// Encoding: both encode the same lists; each side's blocks are checked to
// decode to the lists with the other side's decoder. Decoding: both decode
// the same blocks (nghttp2's) into "name=value" lines, checked equal. Rounds
// alternate between the two; each prints the median rate in MB/s of header
// octets (names and values) and the ratio ours / nghttp2 (above 1 is
// faster). Goal: decoding at least as fast as nghttp2 (ratio >= 1.00).

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "RatioLines.h"
#include "websocket/http2/qzvHTTP2_HPACK.h"

namespace {

using namespace qzv;

using TFieldList = std::vector<TqzvHTTP2_TableEntry>;

// Reads a text of "name: value" lines into one field list per blank-line-separated group, in file
// order. That order matters later, as all lists of a file share one compression table. Lines
// starting with '#' are skipped without ending a group.
std::vector<TFieldList> LoadLists(const std::string& aFile) {
    std::ifstream LIn(std::string(QZV_BENCH_DATA_DIR) + "/" + aFile);
    if (!LIn) {
        std::fprintf(stderr, "cannot read %s\n", aFile.c_str());
        std::exit(1);
    }
    std::vector<TFieldList> L;
    TFieldList LCurrent;
    for (std::string LLine; std::getline(LIn, LLine);) {
        if (!LLine.empty() && LLine[0] == '#') continue;
        if (LLine.empty()) {
            // Several blank lines in a row, or leading ones, add no empty list.
            if (!LCurrent.empty()) L.push_back(std::move(LCurrent));
            // A moved-from vector has no guaranteed content, so it is emptied explicitly before
            // the next group.
            LCurrent.clear();
            continue;
        }
        // The search starts at 1 so that the leading colon of a pseudo-header is never taken as
        // the separator: ":method: GET" gives P = 7, name ":method", value "GET".
        const size_t P = LLine.find(": ", 1);
        LCurrent.emplace_back(LLine.substr(0, P), LLine.substr(P + 2));
    }
    // The last group need not be followed by a blank line.
    if (!LCurrent.empty()) L.push_back(std::move(LCurrent));
    return L;
}

// Counts names and values only, without separators or table overhead. The sum is the numerator of
// every MB/s figure, for encoding and decoding alike, so it does not depend on how small the
// blocks get.
size_t HeaderOctets(const std::vector<TFieldList>& aLists) {
    size_t N = 0;
    for (const TFieldList& L : aLists)
        for (const TqzvHTTP2_TableEntry& F : L) N += F.Name.size() + F.Value.size();
    return N;
}

// The entries point into the strings of aLists without copying, so aLists must outlive the result
// and stay unchanged. Building them ahead keeps this conversion out of the timed encoding.
std::vector<std::vector<nghttp2_nv>> NgLists(const std::vector<TFieldList>& aLists) {
    std::vector<std::vector<nghttp2_nv>> R;
    for (const TFieldList& L : aLists) {
        std::vector<nghttp2_nv> V;
        for (const TqzvHTTP2_TableEntry& F : L)
            V.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(F.Name.data())),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(F.Value.data())), F.Name.size(), F.Value.size(),
                         NGHTTP2_NV_FLAG_NONE});
        R.push_back(std::move(V));
    }
    return R;
}

void Check(bool aCondition, const char* aWhat) {
    if (!aCondition) {
        std::fprintf(stderr, "check failed: %s\n", aWhat);
        std::exit(1);
    }
}

//--- One session of each side ----------------------------------------------------------

std::vector<TIdBytes> OursEncode(const std::vector<TFieldList>& aLists) {
    // One coder for all lists: later blocks may refer to table entries made by earlier ones, so
    // they decode only in this order and from the first. A new one per call makes every timed
    // session start with the same empty table.
    TqzvHTTP2_HPACK H;
    std::vector<TIdBytes> R(aLists.size());
    for (size_t I = 0; I < aLists.size(); ++I) H.EncodeBlock(aLists[I].data(), aLists[I].size(), R[I]);
    return R;
}

std::vector<TIdBytes> NgEncode(const std::vector<std::vector<nghttp2_nv>>& aLists) {
    nghttp2_hd_deflater* D = nullptr;
    Check(nghttp2_hd_deflate_new(&D, 4096) == 0, "nghttp2_hd_deflate_new");
    std::vector<TIdBytes> R(aLists.size());
    for (size_t I = 0; I < aLists.size(); ++I) {
        // Room for the worst case first; the block is cut to the length really written below.
        R[I].resize(nghttp2_hd_deflate_bound(D, aLists[I].data(), aLists[I].size()));
        const ssize_t N = nghttp2_hd_deflate_hd(D, R[I].data(), R[I].size(), aLists[I].data(), aLists[I].size());
        Check(N >= 0, "nghttp2_hd_deflate_hd");
        R[I].resize(static_cast<size_t>(N));
    }
    nghttp2_hd_deflate_del(D);
    return R;
}

// The lines of every block, for the checks.
using TLines = std::vector<std::vector<std::string>>;

// With aLines null, as in the timed runs, the fields are still decoded into L and only the copy
// for the checks is left out.
void OursDecode(const std::vector<TIdBytes>& aBlocks, TLines* aLines) {
    TqzvHTTP2_HPACK H;
    TStringList L;
    for (const TIdBytes& B : aBlocks) {
        H.Decode(B.data(), B.size(), L);
        if (aLines) {
            aLines->emplace_back();
            for (int32_t I = 0; I < L.Count(); ++I) aLines->back().push_back(L.Strings(I));
        }
    }
}

void NgDecode(const std::vector<TIdBytes>& aBlocks, TLines* aLines) {
    nghttp2_hd_inflater* D = nullptr;
    Check(nghttp2_hd_inflate_new(&D) == 0, "nghttp2_hd_inflate_new");
    std::vector<std::string> L;
    for (const TIdBytes& B : aBlocks) {
        L.clear();
        const uint8_t* P = B.data();
        size_t N = B.size();
        for (;;) {
            nghttp2_nv NV;
            int LFlags = 0;
            // The last argument, 1, says that the input holds the whole block. A call yields at
            // most one field and returns the octets it consumed, hence the loop and the moving P
            // and N.
            const ssize_t R = nghttp2_hd_inflate_hd2(D, &NV, &LFlags, P, N, 1);
            Check(R >= 0, "nghttp2_hd_inflate_hd2");
            P += R;
            N -= static_cast<size_t>(R);
            if (LFlags & NGHTTP2_HD_INFLATE_EMIT) {
                // The name and value belong to the inflater and may not last beyond the next call,
                // so they are copied. The line is built even when aLines is null, so that both
                // sides do comparable work in the timing.
                std::string S;
                S.reserve(NV.namelen + 1 + NV.valuelen);
                S.append(reinterpret_cast<const char*>(NV.name), NV.namelen);
                S += '=';
                S.append(reinterpret_cast<const char*>(NV.value), NV.valuelen);
                L.push_back(std::move(S));
            }
            if (LFlags & NGHTTP2_HD_INFLATE_FINAL) {
                // Readies the inflater for the next block; its dynamic table carries over.
                nghttp2_hd_inflate_end_headers(D);
                break;
            }
            // Without this, input that runs out with neither a field nor the final flag would loop
            // forever.
            if (!(LFlags & NGHTTP2_HD_INFLATE_EMIT) && N == 0) break;
        }
        if (aLines) aLines->push_back(L);
    }
    nghttp2_hd_inflate_del(D);
}

TLines LinesOf(const std::vector<TFieldList>& aLists) {
    TLines R;
    for (const TFieldList& L : aLists) {
        R.emplace_back();
        for (const TqzvHTTP2_TableEntry& F : L) R.back().push_back(F.Name + "=" + F.Value);
    }
    return R;
}

//--- Timing ---------------------------------------------------------------------------------------

double Median(std::vector<double> aValues) {
    // Sorts its own copy. The list must not be empty; for the 21 rounds of Compare the result is
    // element 10, the middle one.
    std::sort(aValues.begin(), aValues.end());
    return aValues[aValues.size() / 2];
}

// Seconds per session, each round repeating the session for about 30 ms.
double SecondsPerSession(const std::function<void()>& aSession, int32_t aRepeat) {
    const auto LStart = std::chrono::steady_clock::now();
    for (int32_t I = 0; I < aRepeat; ++I) aSession();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - LStart).count() / aRepeat;
}

void Compare(const char* aWhat, size_t aOctets, const std::function<void()>& aOurs,
             const std::function<void()>& aTheirs, double aGoal, qzv::bench::TRatioLines& vRatios) {
    // The probe of our side sets the repeat count for both: at 0.2 ms a session it comes to about
    // 150. The floor of 1e-7 avoids dividing by zero, and a session longer than 30 ms still runs
    // once.
    const double LProbe = SecondsPerSession(aOurs, 3);
    const int32_t LRepeat = std::max<int32_t>(1, static_cast<int32_t>(0.03 / std::max(LProbe, 1e-7)));
    std::vector<double> LOurs, LTheirs;
    for (int32_t R = 0; R < 21; ++R) {
        // Swapping who goes first keeps drift in clock speed or cache state from favouring one
        // side.
        if (R % 2 == 0) {
            LOurs.push_back(aOctets / SecondsPerSession(aOurs, LRepeat) / 1e6);
            LTheirs.push_back(aOctets / SecondsPerSession(aTheirs, LRepeat) / 1e6);
        } else {
            LTheirs.push_back(aOctets / SecondsPerSession(aTheirs, LRepeat) / 1e6);
            LOurs.push_back(aOctets / SecondsPerSession(aOurs, LRepeat) / 1e6);
        }
    }
    const double LO = Median(LOurs), LT = Median(LTheirs);
    std::printf("%-34s ours %8.1f MB/s   nghttp2 %8.1f MB/s\n", aWhat, LO, LT);
    // The ratio is taken between the two medians, not as a median of per-round ratios.
    vRatios.Add(aWhat, LO / LT, qzv::bench::AtLeast(aGoal));
}

}  // namespace

int main() {
    qzv::bench::TRatioLines LRatios;
    for (const char* LFile : {"hpack_requests.txt", "hpack_responses.txt"}) {
        const std::vector<TFieldList> LLists = LoadLists(LFile);
        const std::vector<std::vector<nghttp2_nv>> LNg = NgLists(LLists);
        const size_t LOctets = HeaderOctets(LLists);
        // Drops "hpack_" (6) and ".txt" (4): "hpack_requests.txt" has 18 characters, so 8 remain,
        // "requests".
        const std::string LName = std::string(LFile).substr(6, std::string(LFile).size() - 10);
        std::printf("%s: %zu lists, %zu header octets\n", LName.c_str(), LLists.size(), LOctets);

        // Each side's blocks decode with the other side's decoder.
        const std::vector<TIdBytes> LOurBlocks = OursEncode(LLists), LNgBlocks = NgEncode(LNg);
        TLines LA, LB;
        // Checked before any timing, as a failed check ends the program and no rate is printed for
        // wrong output.
        NgDecode(LOurBlocks, &LA);
        OursDecode(LNgBlocks, &LB);
        Check(LA == LinesOf(LLists), "our blocks decode with nghttp2");
        Check(LB == LinesOf(LLists), "nghttp2's blocks decode with ours");
        size_t LOurSize = 0, LNgSize = 0;
        for (const TIdBytes& B : LOurBlocks) LOurSize += B.size();
        for (const TIdBytes& B : LNgBlocks) LNgSize += B.size();
        std::printf("encoded size: ours %zu octets, nghttp2 %zu octets\n", LOurSize, LNgSize);

        // Encoding has the lower goal of 0.5. Each session includes creating and freeing its
        // coder, on both sides.
        Compare(("hpack encode " + LName).c_str(), LOctets, [&] { OursEncode(LLists); }, [&] { NgEncode(LNg); },
                0.5, LRatios);
        // Both decoders get nghttp2's blocks, so differences between the encoders do not affect
        // this ratio.
        Compare(("hpack decode " + LName).c_str(), LOctets, [&] { OursDecode(LNgBlocks, nullptr); },
                [&] { NgDecode(LNgBlocks, nullptr); }, 1.0, LRatios);
    }
    LRatios.Print();
    return 0;
}
