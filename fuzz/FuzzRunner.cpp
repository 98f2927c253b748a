// Runs a fuzz target without libFuzzer: replays every corpus file given
// (files or folders), then feeds mutations of them for a bounded number of
// runs and seconds. A finding is a sanitizer's report, a crash, or an
// exception the target lets through; the input is printed in hex.
//
//   fuzz_<name>_replay [--runs=N] [--seconds=S] [--seed=X] [corpus...]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Replays the corpus once, then runs random mutations of it against a target linked in through
// libFuzzer's entry point. main gathers the inputs with Load, passes each to Run, and then has
// TMutator derive new ones until the run count or the time is used up. Run publishes its input in
// GCurrent, where PrintCurrent finds it when the target throws or a sanitizer ends the process.
// Mutated inputs are not added to the corpus, so each one starts again from a loaded entry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize);
// Present in sanitizer builds only.
extern "C" void __sanitizer_set_death_callback(void (*aCallback)()) __attribute__((weak));

namespace {

// The largest input the mutations make.
constexpr size_t KMaxInput = 65536;

// Points at the caller's vector without copying it, so that vector has to outlive the target call.
// Null between runs.
const std::vector<uint8_t>* GCurrent = nullptr;

// Takes no arguments because it doubles as the sanitizer's death callback. A report raised between
// runs prints no input.
void PrintCurrent() {
    if (!GCurrent) return;
    std::fprintf(stderr, "fuzz input (%zu octets): ", GCurrent->size());
    for (uint8_t B : *GCurrent) std::fprintf(stderr, "%02x", B);
    std::fprintf(stderr, "\n");
}

// The target's return value is ignored. A temporary may be passed, since it lives until the call
// ends.
void Run(const std::vector<uint8_t>& aInput) {
    GCurrent = &aInput;
    try {
        LLVMFuzzerTestOneInput(aInput.data(), aInput.size());
    } catch (const std::exception& E) {
        std::fprintf(stderr, "finding: the target let through \"%s\"\n", E.what());
        PrintCurrent();
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "finding: the target let through an unknown exception\n");
        PrintCurrent();
        std::abort();
    }
    GCurrent = nullptr;
}

// A folder is read one level deep: its regular files are loaded and its subfolders skipped. An
// unreadable path exits with status 2, unlike a finding, which aborts.
void Load(const std::filesystem::path& aPath, std::vector<std::vector<uint8_t>>& aCorpus) {
    if (std::filesystem::is_directory(aPath)) {
        std::vector<std::filesystem::path> LFiles;
        for (const auto& E : std::filesystem::directory_iterator(aPath))
            if (E.is_regular_file()) LFiles.push_back(E.path());
        // Directory order is unspecified. Sorting fixes each file's index, so the same seed picks
        // the same entries again.
        std::sort(LFiles.begin(), LFiles.end());
        for (const auto& F : LFiles) Load(F, aCorpus);
        return;
    }
    std::ifstream LIn(aPath, std::ios::binary);
    if (!LIn) {
        std::fprintf(stderr, "cannot read %s\n", aPath.c_str());
        std::exit(2);
    }
    aCorpus.emplace_back(std::istreambuf_iterator<char>(LIn), std::istreambuf_iterator<char>());
}

class TMutator {
public:
    explicit TMutator(uint64_t aSeed) : FRandom(aSeed) {}

    // Stacks one to four random steps on a copy of one entry. The corpus must hold at least one
    // entry, though that entry may be empty; steps that need an existing octet then do nothing.
    std::vector<uint8_t> Mutate(const std::vector<std::vector<uint8_t>>& aCorpus) {
        std::vector<uint8_t> L = aCorpus[Pick(aCorpus.size())];
        const size_t LSteps = 1 + Pick(4);
        for (size_t S = 0; S < LSteps; ++S) {
            switch (Pick(8)) {
                case 0:  // flip a bit
                    if (!L.empty()) L[Pick(L.size())] ^= static_cast<uint8_t>(1u << Pick(8));
                    break;
                case 1:  // an interesting octet
                    if (!L.empty()) {
                        static const uint8_t KOctets[] = {0x00, 0x01, 0x0F, 0x10, 0x1F, 0x20, 0x3F, 0x40,
                                                          0x7F, 0x80, 0x81, 0xBE, 0xFE, 0xFF};
                        L[Pick(L.size())] = KOctets[Pick(sizeof(KOctets))];
                    }
                    break;
                case 2:  // a random octet
                    if (!L.empty()) L[Pick(L.size())] = static_cast<uint8_t>(Pick(256));
                    break;
                case 3: {  // insert random octets
                    const size_t N = 1 + Pick(8);
                    // The position may equal the size, which appends.
                    const size_t At = Pick(L.size() + 1);
                    for (size_t I = 0; I < N; ++I)
                        L.insert(L.begin() + static_cast<ptrdiff_t>(At), static_cast<uint8_t>(Pick(256)));
                    break;
                }
                case 4:  // erase a range
                    if (!L.empty()) {
                        const size_t At = Pick(L.size());
                        // The length is capped by what is left after At: with 10 octets and At 7,
                        // N is 1 to 3, so the range ends at 10 at the latest.
                        const size_t N = 1 + Pick(std::min<size_t>(16, L.size() - At));
                        L.erase(L.begin() + static_cast<ptrdiff_t>(At), L.begin() + static_cast<ptrdiff_t>(At + N));
                    }
                    break;
                case 5:  // repeat a range
                    if (!L.empty()) {
                        const size_t At = Pick(L.size());
                        const size_t N = 1 + Pick(std::min<size_t>(64, L.size() - At));
                        // Copied out first, because a vector must not be given iterators into
                        // itself as the range to insert.
                        const std::vector<uint8_t> LPart(L.begin() + static_cast<ptrdiff_t>(At),
                                                         L.begin() + static_cast<ptrdiff_t>(At + N));
                        L.insert(L.begin() + static_cast<ptrdiff_t>(Pick(L.size() + 1)), LPart.begin(), LPart.end());
                    }
                    break;
                case 6: {  // splice with another entry
                    const std::vector<uint8_t>& O = aCorpus[Pick(aCorpus.size())];
                    const size_t At = Pick(L.size() + 1);
                    const size_t From = Pick(O.size() + 1);
                    // Keeps the first At octets and appends the other entry's tail: At 3 and From
                    // 2 with a 5-octet entry give 6 octets. Either part may be empty.
                    L.resize(At);
                    L.insert(L.end(), O.begin() + static_cast<ptrdiff_t>(From), O.end());
                    break;
                }
                default:  // cut
                    L.resize(Pick(L.size() + 1));
                    break;
            }
        }
        // Applied once after all steps, so an input may exceed the limit in between. Corpus files
        // replayed directly are not cut.
        if (L.size() > KMaxInput) L.resize(KMaxInput);
        return L;
    }

private:
    // Uniform in 0 to aCount - 1. The zero case keeps aCount - 1 from wrapping round, but index 0
    // is still invalid in an empty vector, so callers check for that themselves.
    size_t Pick(size_t aCount) { return aCount == 0 ? 0 : std::uniform_int_distribution<size_t>(0, aCount - 1)(FRandom); }
    std::mt19937_64 FRandom;
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t LRuns = 100000, LSeed = 20231;
    double LSeconds = 2;
    std::vector<std::vector<uint8_t>> LCorpus;
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        if (A.rfind("--runs=", 0) == 0)
            LRuns = std::strtoull(A.c_str() + 7, nullptr, 10);
        else if (A.rfind("--seconds=", 0) == 0)
            LSeconds = std::strtod(A.c_str() + 10, nullptr);
        else if (A.rfind("--seed=", 0) == 0)
            LSeed = std::strtoull(A.c_str() + 7, nullptr, 10);
        else
            Load(A, LCorpus);
    }
    // The weak symbol is null without a sanitizer runtime. Set before the replay, so reports on
    // corpus files show their input too.
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(PrintCurrent);
    // With no corpus, one empty input is run and gives Mutate something to grow from.
    if (LCorpus.empty()) LCorpus.emplace_back();
    for (const std::vector<uint8_t>& C : LCorpus) Run(C);
    TMutator LMutator(LSeed);
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(LSeconds);
    uint64_t LDone = 0;
    for (; LDone < LRuns; ++LDone) {
        // The clock is read only every 256 runs, so slow targets can overrun the time. With
        // --seconds=0 the loop ends before its first mutation.
        if ((LDone & 255) == 0 && std::chrono::steady_clock::now() >= LEnd) break;
        Run(LMutator.Mutate(LCorpus));
    }
    std::printf("%zu corpus inputs and %llu mutations, no finding\n", LCorpus.size(),
                static_cast<unsigned long long>(LDone));
    return 0;
}
