/*
 * Wraps POSIX calls for files and folders and adds path-name editing, random GUIDs and wildcard
 * masks. The file functions report a failed system call through their result (false, -1 or an
 * empty string), while exceptions mark an empty name in ForceDirectories, a temporary folder that
 * cannot be made, a failing random source and malformed GUID or mask text. Path functions work on
 * the text alone, except that ExpandFileName reads the current folder and ExpandRealFileName walks
 * the file system. Masks are parsed into tokens and matched by code point in upper case. The
 * private temporary folder is the state kept between calls, guarded by a mutex.
 */
#include "platform/rtl/FileUtils.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Helpers -------------------------------------------------------------------

namespace {

// AStat is filled only when the result is true. Without AFollowLink a symbolic link is described
// itself, so FileExists then accepts a dangling link and DirectoryExists rejects a link to a
// folder.
bool StatOf(const String& AName, bool AFollowLink, struct stat& AStat) {
    if (AName.empty()) return false;
    return (AFollowLink ? ::stat(AName.c_str(), &AStat) : ::lstat(AName.c_str(), &AStat)) == 0;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; StringToGUID relies on the negative
// value to reject bad text.
int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

}  // namespace

//--- Files and folders -------------------------------------------------------------

bool FileExists(const String& AFileName, bool AFollowLink) {
    struct stat LStat;
    return StatOf(AFileName, AFollowLink, LStat) && !S_ISDIR(LStat.st_mode);
}

bool DirectoryExists(const String& ADirectory, bool AFollowLink) {
    struct stat LStat;
    return StatOf(ADirectory, AFollowLink, LStat) && S_ISDIR(LStat.st_mode);
}

bool CreateDir(const String& ADirectory) {
    // The process umask narrows the mode 0777. An existing folder makes mkdir fail, so the result
    // is false then, unlike in ForceDirectories.
    return !ADirectory.empty() && ::mkdir(ADirectory.c_str(), 0777) == 0;
}

bool ForceDirectories(const String& ADirectory) {
    if (ADirectory.empty()) throw EInOutError("Unable to create directory");
    const String LDir = ExcludeTrailingPathDelimiter(ADirectory);
    // "/" loses its only delimiter and becomes empty here; the root exists, so that counts as
    // success.
    if (LDir.empty() || DirectoryExists(LDir)) return true;
    // Make each missing folder from the top down.
    for (size_t I = 1; I <= LDir.size(); ++I) {
        if (I < LDir.size() && LDir[I] != PathDelim) continue;
        if (LDir[I - 1] == PathDelim) continue;  // doubled delimiter
        const String LPart = LDir.substr(0, I);
        // EEXIST is fine when the name is a folder, which covers both the levels that were already
        // there and one that another process made in the meantime. A plain file in the way fails.
        // Folders made before a failure stay.
        if (::mkdir(LPart.c_str(), 0777) != 0 && !(errno == EEXIST && DirectoryExists(LPart))) return false;
    }
    return true;
}

bool RemoveDir(const String& ADirectory) {
    return !ADirectory.empty() && ::rmdir(ADirectory.c_str()) == 0;
}

bool DeleteFile(const String& AFileName) {
    // Removes the name only: a symbolic link goes while its target stays, and on Linux a folder is
    // refused.
    return !AFileName.empty() && ::unlink(AFileName.c_str()) == 0;
}

bool RenameFile(const String& AOldName, const String& ANewName) {
    // The kernel swaps the name in one step, so a reader sees either the old or the new file. It
    // does not copy, so a move to another file system returns false.
    return !AOldName.empty() && !ANewName.empty() && ::rename(AOldName.c_str(), ANewName.c_str()) == 0;
}

int64_t FileSizeByName(const String& AFileName) {
    struct stat LStat;
    // Links are followed, so the size is that of the target. A folder gives -1 as well.
    if (!StatOf(AFileName, true, LStat) || S_ISDIR(LStat.st_mode)) return -1;
    return static_cast<int64_t>(LStat.st_size);
}

bool FileAge(const String& AFileName, TDateTime& AFileDateTime) {
    struct stat LStat;
    // On failure AFileDateTime keeps the value the caller passed in.
    if (!StatOf(AFileName, true, LStat) || S_ISDIR(LStat.st_mode)) return false;
    // Local time through the layer's time zone, which tests may replace.
    const int64_t LMs = static_cast<int64_t>(LStat.st_mtim.tv_sec) * MSecsPerSec + LStat.st_mtim.tv_nsec / 1000000;
    AFileDateTime = UnixMsToDateTime(LMs, false);
    return true;
}

String GetCurrentDir() {
    std::vector<char> LBuffer(4096);
    for (int LTry = 0; LTry < 8; ++LTry) {
        if (::getcwd(LBuffer.data(), LBuffer.size())) return String(LBuffer.data());
        // ERANGE alone means the buffer was too small; another error, such as a removed current
        // folder, would not go away with more room.
        if (errno != ERANGE) return String();
        LBuffer.resize(LBuffer.size() * 2);
    }
    return String();
}

bool SetCurrentDir(const String& ADirectory) { return ::chdir(ADirectory.c_str()) == 0; }

String ProgramFileName() {
    std::vector<char> LBuffer(4096);
    for (int LTry = 0; LTry < 8; ++LTry) {
        ssize_t N = ::readlink("/proc/self/exe", LBuffer.data(), LBuffer.size());
        if (N < 0) return String();
        // readlink adds no terminating zero and cuts a long name without an error. A result that
        // fills the buffer may therefore be cut, so only a shorter one is accepted, with its
        // length passed explicitly; otherwise the buffer doubles.
        if (static_cast<size_t>(N) < LBuffer.size()) return String(LBuffer.data(), static_cast<size_t>(N));
        LBuffer.resize(LBuffer.size() * 2);
    }
    return String();
}

namespace {

// Owns the private temporary folder; its destructor, at process end, removes
// it. A forked child shares the name but leaves the folder to its parent.
class TPrivateTempFolder {
public:
    ~TPrivateTempFolder() {
        std::lock_guard<std::mutex> LGuard(FLock);
        // The owner check keeps a forked child, which inherits FPath, from deleting the folder its
        // parent still uses.
        if (!FPath.empty() && FOwner == ::getpid()) {
            std::error_code LError;
            // The error_code form reports file-system errors without throwing, which matters in a
            // destructor. Links inside the folder are removed, not followed.
            std::filesystem::remove_all(FPath, LError);
        }
    }

    // Checks on each call that the folder is still there. The lock spans check and creation, so
    // two threads cannot each make one and lose track of the first.
    String Get() {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FPath.empty() || !DirectoryExists(FPath)) Make();
        return FPath + PathDelim;
    }

private:
    // The caller must hold FLock. FPath and FOwner change only after mkdtemp has succeeded.
    void Make() {
        const char* LBase = std::getenv("TMPDIR");
        String LTemplate = (LBase && *LBase) ? String(LBase) : String("/tmp");
        // Dropping the delimiter first gives one slash in each case: "/var/tmp/" becomes
        // "/var/tmp/qzv-XXXXXX" and "/" becomes "/qzv-XXXXXX".
        LTemplate = ExcludeTrailingPathDelimiter(LTemplate) + "/qzv-XXXXXX";
        // mkdtemp writes the chosen characters over the X's, so it needs a writable,
        // zero-terminated copy.
        std::vector<char> LName(LTemplate.begin(), LTemplate.end());
        LName.push_back('\0');
        // mkdtemp makes the folder with mode 0700.
        if (!::mkdtemp(LName.data())) throw EInOutError("Unable to create directory");
        FPath = LName.data();
        FOwner = ::getpid();
    }

    std::mutex FLock;
    String FPath;
    // The process that made the folder, not necessarily the one running now.
    pid_t FOwner = 0;
};

}  // namespace

String PrivateTempFolder() {
    // Built on the first call, once even when threads race, and destroyed during normal program
    // exit, which removes the folder.
    static TPrivateTempFolder LFolder;
    return LFolder.Get();
}

//--- Path names ----------------------------------------------------------------------

bool IsPathDelimiter(const String& S, int32_t AIndex) {
    // The lower bound is tested before the cast, since a negative index would turn into a huge
    // unsigned one.
    return AIndex >= 1 && static_cast<size_t>(AIndex) <= S.size() && S[static_cast<size_t>(AIndex - 1)] == PathDelim;
}

// The result joined with ExtractFileName gives back the original name: "/a/b.txt" splits into
// "/a/" and "b.txt".
String ExtractFilePath(const String& AFileName) {
    size_t P = AFileName.rfind(PathDelim);
    return P == String::npos ? String() : AFileName.substr(0, P + 1);
}

String ExtractFileDir(const String& AFileName) {
    size_t P = AFileName.rfind(PathDelim);
    if (P == String::npos) return String();
    // Keep the delimiter of the root and of a doubled delimiter.
    if (P > 0 && AFileName[P - 1] != PathDelim) return AFileName.substr(0, P);
    // "/a" gives "/" and "a//b" gives "a//", whereas "/a/b" took the branch above and gave "/a".
    return AFileName.substr(0, P + 1);
}

String ExtractFileName(const String& AFileName) {
    size_t P = AFileName.rfind(PathDelim);
    return P == String::npos ? AFileName : AFileName.substr(P + 1);
}

String ExtractFileExt(const String& AFileName) {
    // Searching for a dot or a delimiter, whichever comes last, keeps a dot in a folder name out:
    // "/a.b/c" stops at the slash and has no extension. A name such as ".profile" is all
    // extension.
    size_t P = AFileName.find_last_of(String(".") + PathDelim);
    if (P == String::npos || AFileName[P] != '.') return String();
    return AFileName.substr(P);
}

String ChangeFileExt(const String& AFileName, const String& AExtension) {
    // The same search as in ExtractFileExt. AExtension must bring its own dot: "a.txt" with ".bak"
    // gives "a.bak", with "bak" it gives "abak".
    size_t P = AFileName.find_last_of(String(".") + PathDelim);
    if (P == String::npos || AFileName[P] != '.') return AFileName + AExtension;
    return AFileName.substr(0, P) + AExtension;
}

String IncludeTrailingPathDelimiter(const String& S) {
    if (!S.empty() && S.back() == PathDelim) return S;
    return S + PathDelim;
}

String ExcludeTrailingPathDelimiter(const String& S) {
    if (!S.empty() && S.back() == PathDelim) return S.substr(0, S.size() - 1);
    return S;
}

// Splits the full name at the delimiters and rebuilds it from the parts that remain, without
// asking whether they exist. "/a/./b/../c/" becomes "/a/c/".
String ExpandFileName(const String& AFileName) {
    if (AFileName.empty()) return String();
    String LFull = AFileName[0] == PathDelim ? AFileName : IncludeTrailingPathDelimiter(GetCurrentDir()) + AFileName;
    std::vector<String> LParts;
    size_t I = 0;
    while (I <= LFull.size()) {
        size_t J = LFull.find(PathDelim, I);
        if (J == String::npos) J = LFull.size();
        String LPart = LFull.substr(I, J - I);
        if (LPart == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" is "/a".
            if (!LParts.empty()) LParts.pop_back();
        } else if (!LPart.empty() && LPart != ".") {
            LParts.push_back(std::move(LPart));
        }
        I = J + 1;
    }
    String LResult;
    for (const String& LPart : LParts) LResult += PathDelim + LPart;
    if (LResult.empty()) return String(1, PathDelim);
    // A trailing delimiter in the input survives; the parts alone no longer show it.
    if (LFull.back() == PathDelim) LResult += PathDelim;
    return LResult;
}

bool ExpandRealFileName(const String& AFileName, String& VRealName) {
    // Cleared before AFileName is read, so both arguments must not be the same string.
    VRealName.clear();
    if (AFileName.empty()) return false;
    // With a null buffer realpath allocates the result, which has to be released with free.
    char* LReal = ::realpath(AFileName.c_str(), nullptr);
    if (!LReal) return false;
    VRealName = LReal;
    std::free(LReal);
    return true;
}

//--- GUIDs -------------------------------------------------------------------------

bool TGUID::IsEmpty() const { return *this == TGUID(); }

bool operator==(const TGUID& A, const TGUID& B) {
    return A.D1 == B.D1 && A.D2 == B.D2 && A.D3 == B.D3 && std::memcmp(A.D4, B.D4, sizeof(A.D4)) == 0;
}

bool IsEqualGUID(const TGUID& A, const TGUID& B) { return A == B; }

TGUID TGUID::NewGuid() {
    TGUID LResult;
    CreateGUID(LResult);
    return LResult;
}

int32_t CreateGUID(TGUID& AGuid) {
    // Works on a local buffer, so AGuid stays unchanged when the random source fails.
    uint8_t LBytes[16];
    size_t LDone = 0;
    for (int LTry = 0; LDone < sizeof(LBytes) && LTry < 100; ++LTry) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the
        // loop that continues at LDone; the limit on tries keeps it from running forever.
        ssize_t N = ::getrandom(LBytes + LDone, sizeof(LBytes) - LDone, 0);
        if (N < 0) {
            if (errno == EINTR) continue;
            throw EOSError(String("Cannot read the system random source: ") + std::strerror(errno),
                           static_cast<uint32_t>(errno));
        }
        LDone += static_cast<size_t>(N);
    }
    if (LDone < sizeof(LBytes)) throw EOSError("Cannot read the system random source");
    AGuid.D1 = (uint32_t(LBytes[0]) << 24) | (uint32_t(LBytes[1]) << 16) | (uint32_t(LBytes[2]) << 8) | LBytes[3];
    AGuid.D2 = static_cast<uint16_t>((LBytes[4] << 8) | LBytes[5]);
    // Version 4 (random) and the RFC 4122 variant.
    AGuid.D3 = static_cast<uint16_t>((((LBytes[6] << 8) | LBytes[7]) & 0x0FFF) | 0x4000);
    std::memcpy(AGuid.D4, LBytes + 8, 8);
    // The top two bits become 10, so 0xFF turns into 0xBF and the first digit of the fourth group
    // is 8, 9, A or B.
    AGuid.D4[0] = static_cast<uint8_t>((AGuid.D4[0] & 0x3F) | 0x80);
    return 0;
}

String GUIDToString(const TGUID& AGuid) {
    // The text has 38 characters and a terminating zero, so 40 bytes hold it.
    char LBuffer[40];
    std::snprintf(LBuffer, sizeof(LBuffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(AGuid.D1), static_cast<unsigned>(AGuid.D2), static_cast<unsigned>(AGuid.D3),
                  AGuid.D4[0], AGuid.D4[1], AGuid.D4[2], AGuid.D4[3], AGuid.D4[4], AGuid.D4[5], AGuid.D4[6],
                  AGuid.D4[7]);
    return String(LBuffer);
}

TGUID StringToGUID(const String& S) {
    // Offsets of the 16 bytes' hex pairs in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    static constexpr int KPairs[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
    auto Fail = [&S]() { throw EConvertError(Format("'%s' is not a valid GUID value", {S})); };
    // The length is tested first, which makes the fixed indexes here and in the loop valid. Fail
    // always throws, and the code after it depends on that.
    if (S.size() != 38 || S[0] != '{' || S[37] != '}' || S[9] != '-' || S[14] != '-' || S[19] != '-' || S[24] != '-')
        Fail();
    uint8_t LBytes[16];
    for (int I = 0; I < 16; ++I) {
        int H = HexDigit(S[KPairs[I]]), L = HexDigit(S[KPairs[I] + 1]);
        if (H < 0 || L < 0) Fail();
        LBytes[I] = static_cast<uint8_t>(H * 16 + L);
    }
    TGUID R;
    // The first three fields are read high byte first, mirroring GUIDToString, so text and value
    // convert both ways without change.
    R.D1 = (uint32_t(LBytes[0]) << 24) | (uint32_t(LBytes[1]) << 16) | (uint32_t(LBytes[2]) << 8) | LBytes[3];
    R.D2 = static_cast<uint16_t>((LBytes[4] << 8) | LBytes[5]);
    R.D3 = static_cast<uint16_t>((LBytes[6] << 8) | LBytes[7]);
    std::memcpy(R.D4, LBytes + 8, 8);
    return R;
}

//--- File masks ----------------------------------------------------------------------

namespace {

// Both ends are included; a single character has First equal to Last.
struct TMaskRange {
    uint32_t First, Last;
};

// One step of a parsed mask. Char counts only for mkLiteral, Negate and Ranges only for mkSet.
struct TMaskToken {
    enum TKind : uint8_t { mkLiteral, mkAnyChar, mkAnyRun, mkSet } Kind = mkLiteral;
    uint32_t Char = 0;
    bool Negate = false;
    std::vector<TMaskRange> Ranges;

    bool Matches(uint32_t C) const {
        switch (Kind) {
            case mkLiteral: return C == Char;
            case mkAnyChar: return true;
            case mkSet: {
                bool LIn = false;
                for (const TMaskRange& R : Ranges) LIn = LIn || (C >= R.First && C <= R.Last);
                return LIn != Negate;
            }
            // A run has no single character to test; MatchesMask handles it before calling here.
            case mkAnyRun: break;
        }
        return false;
    }
};

std::vector<uint32_t> CodePoints(const String& S) {
    std::vector<uint32_t> R;
    size_t I = 0;
    while (I < S.size()) R.push_back(NextCodePoint(S, I));
    return R;
}

// The code points of S in upper case. Plain ASCII, the usual case, needs
// neither decoding nor the locale's case table.
std::vector<uint32_t> UpperCodePoints(const String& S) {
    // One byte of 0x80 or above sends the whole string through AnsiUpperCase. Mask and name both
    // pass through this function, which is what makes the match ignore case.
    if (std::any_of(S.begin(), S.end(), [](char C) { return static_cast<unsigned char>(C) >= 0x80; }))
        return CodePoints(AnsiUpperCase(S));
    std::vector<uint32_t> R(S.size());
    for (size_t I = 0; I < S.size(); ++I) {
        const auto C = static_cast<unsigned char>(S[I]);
        R[I] = C >= 'a' && C <= 'z' ? C - ('a' - 'A') : C;
    }
    return R;
}

std::vector<TMaskToken> ParseMask(const String& AMask) {
    const std::vector<uint32_t> M = UpperCodePoints(AMask);
    std::vector<TMaskToken> LTokens;
    for (size_t I = 0; I < M.size(); ++I) {
        TMaskToken T;
        T.Kind = TMaskToken::mkLiteral;
        if (M[I] == '*') {
            // Adjacent stars collapse into one token, since "a**b" means the same as "a*b".
            if (!LTokens.empty() && LTokens.back().Kind == TMaskToken::mkAnyRun) continue;
            T.Kind = TMaskToken::mkAnyRun;
        } else if (M[I] == '?') {
            T.Kind = TMaskToken::mkAnyChar;
        } else if (M[I] == '[') {
            T.Kind = TMaskToken::mkSet;
            size_t J = I + 1;
            if (J < M.size() && M[J] == '!') {
                T.Negate = true;
                ++J;
            }
            // The first "]" closes the set, so it cannot be a member. "[]" holds nothing and
            // matches no character, while "[!]" matches any one.
            while (J < M.size() && M[J] != ']') {
                // "a-z" is a range; a '-' first or last in the set is itself.
                if (J + 2 < M.size() && M[J + 1] == '-' && M[J + 2] != ']') {
                    uint32_t A = M[J], B = M[J + 2];
                    // Reversed ends are swapped, so "[z-a]" equals "[a-z]".
                    T.Ranges.push_back({std::min(A, B), std::max(A, B)});
                    J += 3;
                } else {
                    T.Ranges.push_back({M[J], M[J]});
                    ++J;
                }
            }
            // The reported position is 1-based, counted in code points, and lies just past the
            // end, where the "]" was expected.
            if (J >= M.size())
                throw EMaskException(Format("'%s' is an invalid mask at (%d)", {AMask, static_cast<int>(M.size() + 1)}));
            I = J;
        } else {
            T.Char = M[I];
        }
        LTokens.push_back(std::move(T));
    }
    return LTokens;
}

}  // namespace

bool MatchesMask(const String& AFileName, const String& AMask) {
    const std::vector<TMaskToken> LMask = ParseMask(AMask);
    const std::vector<uint32_t> LName = UpperCodePoints(AFileName);
    // Greedy match that backtracks only to the last "*": linear in practice,
    // never exponential.
    size_t N = 0, K = 0;
    // LStarToken is the last "*" passed, SIZE_MAX while there is none; LStarName is where the text
    // after its run is currently tried.
    size_t LStarToken = SIZE_MAX, LStarName = 0;
    while (N < LName.size()) {
        if (K < LMask.size() && LMask[K].Kind == TMaskToken::mkAnyRun) {
            LStarToken = K++;
            LStarName = N;
        } else if (K < LMask.size() && LMask[K].Matches(LName[N])) {
            ++K;
            ++N;
        } else if (LStarToken != SIZE_MAX) {
            // Let the last "*" take one more character and retry the tokens after it. For "*AB" on
            // "AAB", the first A matches, B fails on the second A, and the retry from index 1
            // succeeds. Earlier stars need no retry, because the last one can absorb whatever they
            // would.
            K = LStarToken + 1;
            N = ++LStarName;
        } else {
            return false;
        }
    }
    while (K < LMask.size() && LMask[K].Kind == TMaskToken::mkAnyRun) ++K;
    // The name is used up, so any token left other than a run means no match: "*.*" needs a dot,
    // and an empty mask matches only an empty name.
    return K == LMask.size();
}

}  // namespace qzv
