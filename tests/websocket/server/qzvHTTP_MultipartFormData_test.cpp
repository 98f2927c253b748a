/*
 * Tests of the decoder that reads a multipart/form-data body from a stream block by block, reports
 * fields through an event and saves files into a folder. Helpers build a body, decode it into a
 * temporary folder and collect the events and the files left on disk in one outcome, which is
 * compared as a whole. Many bodies are decoded again with very small blocks, because a delimiter
 * cut by a block edge must not change the result. Further tests cover names already taken, the
 * save events, exceptions, size caps, memory use on a huge body and bodies made by curl.
 */
#include "websocket/server/qzvHTTP_MultipartFormData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/rtl/FileUtils.h"
#include "support/HTTPReplies.h"
#include "support/HttpPeers.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "websocket/server/qzvHTTP_Helpers.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;

const std::string KBoundary = "XyZ";

// The fixtures are files so that their exact line breaks and broken structure are kept; Body below
// can only build well-formed bodies.
std::string Fixture(const std::string& AName) {
    return test::ReadTextFile(std::string(QZV_TEST_DATA_DIR) + "/websocket/multipart/" + AName);
}

// One part of a body: its header lines and its content.
struct TPart {
    std::string Headers;
    std::string Content;
};

// Writes "--XyZ", the headers, a blank line, the content and CR LF for each part, then the closing
// "--XyZ--". The CR LF after the content belongs to the next delimiter, so a value that ends in a
// line break has to bring its own.
std::string Body(const std::vector<TPart>& AParts, const std::string& ABoundary = KBoundary) {
    std::string L;
    for (const TPart& P : AParts) L += "--" + ABoundary + "\r\n" + P.Headers + "\r\n\r\n" + P.Content + "\r\n";
    return L + "--" + ABoundary + "--\r\n";
}

TPart Field(const std::string& AName, const std::string& AValue) {
    return {"Content-Disposition: form-data; name=\"" + AName + "\"", AValue};
}

// The file name goes between the quotes as it stands, without escaping, so that tests can pass
// paths and control characters.
TPart File(const std::string& AFileName, const std::string& AContent) {
    return {"Content-Disposition: form-data; name=\"f\"; filename=\"" + AFileName + "\"\r\nContent-Type: text/plain",
            AContent};
}

// Every file under AFolder (relative name: content).
std::map<std::string, std::string> FilesIn(const fs::path& AFolder) {
    std::map<std::string, std::string> L;
    for (const auto& E : fs::recursive_directory_iterator(AFolder)) {
        // Directories are left out, but a link to a regular file counts as one and is listed with
        // its target's content. ExistingFilesAreKept relies on this.
        if (E.is_regular_file()) L[E.path().lexically_relative(AFolder).string()] = test::ReadTextFile(E.path().string());
    }
    return L;
}

// What a decoding run reported and left on disk.
struct TOutcome {
    std::vector<std::string> Events;  // "field <name>=<value>", "file <name>"
    std::map<std::string, std::string> Files;
    // Events compare in order, so two runs that report the same parts in a different order are not
    // equal.
    bool operator==(const TOutcome&) const = default;
};

// Lets a failed comparison print an outcome. File contents are given by size alone, since some are
// far too long for a message.
std::ostream& operator<<(std::ostream& AOut, const TOutcome& A) {
    for (const std::string& E : A.Events) AOut << "[" << E << "] ";
    for (const auto& [Name, Content] : A.Files) AOut << "{" << Name << ": " << Content.size() << " bytes} ";
    return AOut;
}

// The handlers keep a reference to AOutcome, so it has to live for as long as the decoder may call
// them.
void Record(TqzvHTTPMultipartFormDataDecoder& ADecoder, TOutcome& AOutcome) {
    ADecoder.OnReadInput = [&AOutcome](TObject*, const String& AName, const String& AValue) {
        AOutcome.Events.push_back("field " + AName + "=" + AValue);
    };
    ADecoder.OnAfterSaveFile = [&AOutcome](TObject*, const String& AName, const String&) {
        AOutcome.Events.push_back("file " + AName);
    };
}

// Decodes ABody with one block size into the empty folder "target" of
// AFolder, and empties it again.
TOutcome DecodeIn(const fs::path& AFolder, const std::string& ABody, int32_t ABlockSize,
                  const std::string& ABoundary = KBoundary) {
    const fs::path LTarget = AFolder / "target";
    fs::create_directory(LTarget);
    TOwned<TqzvHTTPMultipartFormDataDecoder> D(new TqzvHTTPMultipartFormDataDecoder());
    D->SetReadBlockSize(ABlockSize);
    TOutcome R;
    Record(*D, R);
    // A new stream is made for each run, so decoding starts at the first byte whatever an earlier
    // run has read.
    TStringStream S(ABody);
    D->ExtractFiles(S, ABoundary, LTarget.string());
    R.Files = FilesIn(LTarget);
    // The listing of AFolder includes "target", so both counts are equal unless a file was written
    // beside it, for example through a "../" in a file name. AFolder must hold no files of its
    // own.
    EXPECT_EQ(FilesIn(AFolder).size(), R.Files.size()) << "a file appeared outside the target folder";
    // The next run has to start with an empty folder, or its files would find their names taken
    // and be saved as "name-1".
    fs::remove_all(LTarget);
    return R;
}

TOutcome Decode(const std::string& ABody, int32_t ABlockSize = KMultipartReadBlockSize,
                const std::string& ABoundary = KBoundary) {
    test::TTempFolder LDir("qzv_multipart");
    return DecodeIn(LDir.Path(), ABody, ABlockSize, ABoundary);
}

// The same body decoded with small and large blocks gives the same result.
TOutcome DecodeAtBlockSizes(const std::string& ABody, const std::string& ABoundary = KBoundary) {
    // One folder serves all the runs, which works because DecodeIn removes "target" each time.
    test::TTempFolder LDir("qzv_multipart");
    const TOutcome LFirst = DecodeIn(LDir.Path(), ABody, KMultipartReadBlockSize, ABoundary);
    // For the boundary "XyZ", the sizes are 1, 7 (the length of CR LF and "--XyZ") and 5 (that of
    // "--XyZ" alone). With a block of 1, every byte of a delimiter comes in a block of its own.
    for (int32_t LSize : {1, 7, static_cast<int32_t>(ABoundary.size() + 2)})
        EXPECT_TRUE(DecodeIn(LDir.Path(), ABody, LSize, ABoundary) == LFirst) << "block size " << LSize;
    return LFirst;
}

// A broken part is dropped without an error, and the whole parts around it are still reported. The
// tests compare complete lists of events and files, so a part that slips through fails them as
// much as one that is missing.
TEST(MultipartFormData, MalformedBodiesDecodeWhatIsWhole) {
    struct TCase {
        const char* Fixture;
        std::vector<std::string> Events;
        std::map<std::string, std::string> Files;
    };
    const TCase KCases[] = {
        // Before the first delimiter and after the final one: ignored.
        {"preamble.body", {"field a=1", "file f.txt"}, {{"f.txt", "file body"}}},
        // The last part never closes: dropped, no file.
        {"no_final_delimiter.body", {"field a=1"}, {}},
        // Content that would end before it starts is empty.
        {"delimiter_after_blank_line.body", {"field e=", "file g.txt", "field b=2"}, {{"g.txt", ""}}},
        {"no_blank_line.body", {"field b=2"}, {}},
        {"header_over_cap.body", {"field b=2"}, {}},
        {"block_edges.body",
         {"field x=y", "file edge.txt", "field z=--Xy"},
         {{"edge.txt", "-XyZ --Xy --X -- - one line\r\nsecond line"}}},
    };
    for (const TCase& C : KCases) {
        const TOutcome R = DecodeAtBlockSizes(Fixture(C.Fixture));
        EXPECT_EQ(R.Events, C.Events) << C.Fixture;
        EXPECT_EQ(R.Files, C.Files) << C.Fixture;
    }
}

TEST(MultipartFormData, DelimitersAcrossEveryBlockEdge) {
    const std::string LBody = Fixture("block_edges.body");
    test::TTempFolder LDir("qzv_multipart");
    const TOutcome LWhole = DecodeIn(LDir.Path(), LBody, KMultipartReadBlockSize);
    // Checked first, because the loop compares with this result and would also pass if each run
    // found nothing.
    ASSERT_EQ(LWhole.Events.size(), 3u);
    // Every block size up to the body's: each delimiter falls on every
    // offset of a block edge for some size.
    for (int32_t LSize = 1; LSize <= static_cast<int32_t>(LBody.size()); ++LSize)
        ASSERT_EQ(DecodeIn(LDir.Path(), LBody, LSize), LWhole) << "block size " << LSize;
}

// The table fixes how names are read. A path is cut to its last component at "/", "\" or a drive's
// colon, and a name that is then empty, "." or "..", or holds a control character, skips the part.
// An empty file name makes the part an empty field when "name" comes before it, and drops the part
// when it comes first.
TEST(MultipartFormData, PartsAndNames) {
    struct TCase {
        const char* What;
        std::vector<TPart> Parts;
        std::vector<std::string> Events;
        std::map<std::string, std::string> Files;
    };
    // Some literals are split, as in "\xB1" "and", because a hex escape takes in any hex digits
    // that follow it, and "a" is one. The name with a zero byte passes its length of 8 so that the
    // text behind the zero is kept.
    const TCase KCases[] = {
        {"a one-letter field", {Field("l", "x")}, {"field l=x"}, {}},
        {"an empty file", {File("empty.txt", "")}, {"file empty.txt"}, {{"empty.txt", ""}}},
        {"a file larger than a block",
         {File("big.bin", std::string(250000, 'b') + "\r\n--XyY" + std::string(10, 'c'))},
         {"file big.bin"},
         {{"big.bin", std::string(250000, 'b') + "\r\n--XyY" + std::string(10, 'c')}}},
        {"the last component of a path",
         {File("../../up.txt", "1"), File("C:\\dir\\win.txt", "2"), File("C:drive.txt", "3"),
          File("/etc/abs.txt", "4"), File("dir\\..\\..\\back.txt", "5")},
         {"file up.txt", "file win.txt", "file drive.txt", "file abs.txt", "file back.txt"},
         {{"up.txt", "1"}, {"win.txt", "2"}, {"drive.txt", "3"}, {"abs.txt", "4"}, {"back.txt", "5"}}},
        {"unusable file names skip their part",
         {File("dir/", "1"), File(".", "2"), File("..", "3"), File("a/..", "4"), File("bad\x01.txt", "5"),
          File(std::string("nul\0.txt", 8), "6"), File("del\x7f.txt", "7"), File("c1\xC2\x85.txt", "8"),
          File("tab\t.txt", "9"), File("ok.txt", "10")},
         {"file ok.txt"},
         {{"ok.txt", "10"}}},
        {"an empty file input (name first)",
         {{"Content-Disposition: form-data; name=\"e\"; filename=\"\"\r\nContent-Type: application/octet-stream", ""}},
         {"field e="},
         {}},
        {"an empty file name before the name",
         {{"Content-Disposition: form-data; filename=\"\"; name=\"e\"", ""}, Field("after", "1")},
         {"field after=1"},
         {}},
        {"no name at all", {{"Content-Disposition: form-data", "x"}, {"", "y"}, Field("b", "2")}, {"field b=2"}, {}},
        {"names matched by key, not inside values",
         {{"Content-Disposition: form-data; name=\"filename\"; filename=\"real.txt\"", "r"},
          {"Content-Disposition: form-data; name=\"xname=1\"", "v"}},
         {"file real.txt", "field xname=1=v"},
         {{"real.txt", "r"}}},
        {"quoted values keep \";\"", {File("se;mi.txt", "s")}, {"file se;mi.txt"}, {{"se;mi.txt", "s"}}},
        {"parameter names ignore case",
         {{"content-disposition: form-data; NAME=\"Up\"", "v"}, {"Content-Disposition: form-data; Name=plain", "w"}},
         {"field Up=v", "field plain=w"},
         {}},
        {"UTF-8 names and values stay UTF-8",
         {File("\xC3\xB1" "and\xC3\xBA \xE2\x82\xAC.txt", "u"), Field("\xE2\x82\xAC", "\xF0\x9F\x98\x80")},
         {"file \xC3\xB1" "and\xC3\xBA \xE2\x82\xAC.txt", "field \xE2\x82\xAC=\xF0\x9F\x98\x80"},
         {{"\xC3\xB1" "and\xC3\xBA \xE2\x82\xAC.txt", "u"}}},
        {"other bytes are read one character each",
         {File("\xF1" "and\xFA.txt", "l"), Field("v", "caf\xE9")},
         {"file \xC3\xB1" "and\xC3\xBA.txt", "field v=caf\xC3\xA9"},
         {{"\xC3\xB1" "and\xC3\xBA.txt", "l"}}},
        {"field values keep their line breaks", {Field("t", "a\r\nb\r\n")}, {"field t=a\r\nb\r\n"}, {}},
    };
    for (const TCase& C : KCases) {
        // Running each row at several block sizes also puts block edges inside header lines, names
        // and multi-byte characters.
        const TOutcome R = DecodeAtBlockSizes(Body(C.Parts));
        EXPECT_EQ(R.Events, C.Events) << C.What;
        // Compared without printing: contents may be large.
        EXPECT_TRUE(R.Files == C.Files) << C.What << ": " << R;
    }
}

// The body is built with bare "--" delimiters, which is what an empty boundary would look for.
// Nothing may be reported, not even the field between them.
TEST(MultipartFormData, AnEmptyBoundaryFindsNothing) {
    EXPECT_EQ(Decode(Body({Field("a", "1")}, ""), KMultipartReadBlockSize, ""), TOutcome());
}

// A taken name gets "-1", "-2" and so on before its last extension: the second "doc.txt" of the
// body finds "doc-1.txt" in use and becomes "doc-2.txt". The leading dot of ".bashrc" doesn't
// begin an extension, so the number goes to the end.
TEST(MultipartFormData, ExistingFilesAreKept) {
    test::TTempFolder LDir("qzv_multipart");
    const fs::path LTarget = LDir.Path() / "target";
    fs::create_directory(LTarget);
    for (const char* LName : {"doc.txt", "README", ".bashrc", "arc.tar.gz"})
        test::WriteTextFile((LTarget / LName).string(), "old");
    test::WriteTextFile(LDir.File("outside.txt"), "outside");
    // Both links count as taken names, the dangling one included. Opening either for writing would
    // change or create a file outside the target folder.
    fs::create_symlink(LDir.File("outside.txt"), LTarget / "link.txt");
    fs::create_symlink(LDir.File("nowhere"), LTarget / "dangling.txt");
    // A directory takes a name just as a file does.
    fs::create_directory(LTarget / "sub");

    TOwned<TqzvHTTPMultipartFormDataDecoder> D(new TqzvHTTPMultipartFormDataDecoder());
    TOutcome R;
    Record(*D, R);
    TStringStream S(Body({File("doc.txt", "1"), File("doc.txt", "2"), File("README", "3"), File(".bashrc", "4"),
                          File("arc.tar.gz", "5"), File("link.txt", "6"), File("dangling.txt", "7"),
                          File("sub", "8")}));
    D->ExtractFiles(S, KBoundary, LTarget.string());

    EXPECT_EQ(R.Events, (std::vector<std::string>{"file doc-1.txt", "file doc-2.txt", "file README-1",
                                                  "file .bashrc-1", "file arc.tar-1.gz", "file link-1.txt",
                                                  "file dangling-1.txt", "file sub-1"}));
    // "link.txt" shows the text of the file it points to. The dangling link and the empty
    // directory "sub" are missing because neither is a regular file.
    EXPECT_EQ(FilesIn(LTarget), (std::map<std::string, std::string>{
                                    {"doc.txt", "old"}, {"doc-1.txt", "1"}, {"doc-2.txt", "2"},
                                    {"README", "old"}, {"README-1", "3"}, {".bashrc", "old"},
                                    {".bashrc-1", "4"}, {"arc.tar.gz", "old"}, {"arc.tar-1.gz", "5"},
                                    {"link.txt", "outside"}, {"link-1.txt", "6"}, {"dangling-1.txt", "7"},
                                    {"sub-1", "8"}}));
    EXPECT_EQ(test::ReadTextFile(LDir.File("outside.txt")), "outside") << "the link was not followed";
    // The target of the dangling link must not have come into being, as it would if the decoder
    // had created a file through the link.
    EXPECT_FALSE(fs::exists(LDir.File("nowhere")));
}

// The event before a save may change both name and folder. The event after it reports what was
// really used, with the folder ending in a delimiter even if the handler left it out.
TEST(MultipartFormData, SaveEventsAndFolders) {
    test::TTempFolder LDir("qzv_multipart");
    const fs::path LOther = LDir.Path() / "other";
    fs::create_directory(LOther);
    TOwned<TqzvHTTPMultipartFormDataDecoder> D(new TqzvHTTPMultipartFormDataDecoder());
    std::vector<std::string> LSaved;
    D->OnBeforeSaveFile = [&](TObject* ASender, String& AName, String& APath) {
        // EXPECT is used here because a failed ASSERT would return from the handler alone and not
        // from the test.
        EXPECT_EQ(ASender, D.get());
        EXPECT_EQ(APath, LDir.Path().string()) << "the folder as given";
        if (AName == "moved.txt") {
            APath = LOther.string();  // no trailing delimiter
            AName = "renamed.txt";
        }
    };
    D->OnAfterSaveFile = [&](TObject*, const String& AName, const String& APath) {
        LSaved.push_back(AName + " in " + APath);
    };
    TStringStream S(Body({File("stay.txt", "s"), File("moved.txt", "m")}));
    D->ExtractFiles(S, KBoundary, LDir.Path().string());
    EXPECT_EQ(LSaved, (std::vector<std::string>{"stay.txt in " + LDir.Path().string() + "/",
                                               "renamed.txt in " + LOther.string() + "/"}));
    EXPECT_EQ(test::ReadTextFile((LOther / "renamed.txt").string()), "m");

    // No folder: the current one, reported as "".
    const String LCwd = GetCurrentDir();
    ASSERT_TRUE(SetCurrentDir(LOther.string()));
    // The first handler expects the folder of the first run and would fail on the empty one. The
    // handler after the save stays and goes on filling LSaved.
    D->OnBeforeSaveFile = nullptr;
    TStringStream S2(Body({File("here.txt", "h")}));
    D->ExtractFiles(S2, KBoundary, "");
    SetCurrentDir(LCwd);
    EXPECT_EQ(LSaved.back(), "here.txt in ");
    EXPECT_EQ(test::ReadTextFile((LOther / "here.txt").string()), "h");
}

// An exception from creating a file, or from a handler, leaves ExtractFiles instead of being
// swallowed. What was saved before it stays on disk, and the parts behind it are not read.
TEST(MultipartFormData, FailuresReachTheCaller) {
    test::TTempFolder LDir("qzv_multipart");
    TOwned<TqzvHTTPMultipartFormDataDecoder> D(new TqzvHTTPMultipartFormDataDecoder());
    TOutcome R;
    Record(*D, R);
    D->OnBeforeSaveFile = [&](TObject*, String& AName, String& APath) {
        // The file can't be created because its folder does not exist, which shows that the
        // decoder doesn't make folders on request.
        if (AName == "second.txt") APath = LDir.File("missing/folder");
    };
    TStringStream S(Body({File("first.txt", "1"), File("second.txt", "2"), Field("after", "3")}));
    EXPECT_THROW(D->ExtractFiles(S, KBoundary, LDir.Path().string()), EFCreateError);
    EXPECT_EQ(R.Events, std::vector<std::string>{"file first.txt"}) << "the rest is not decoded";
    EXPECT_EQ(FilesIn(LDir.Path()), (std::map<std::string, std::string>{{"first.txt", "1"}}));

    // The same decoder is used again after the failure, so an aborted run must not keep it from
    // reading a new body.
    D->OnBeforeSaveFile = nullptr;
    D->OnReadInput = [](TObject*, const String&, const String&) { throw EAbort("handler"); };
    TStringStream S2(Body({Field("a", "1")}));
    EXPECT_THROW(D->ExtractFiles(S2, KBoundary, LDir.Path().string()), EAbort);
}

TEST(MultipartFormData, CapsOnHeaderBlocksAndFieldValues) {
    // The header block runs from the delimiter's CR LF to the blank line.
    const std::string LHeaderStart = "Content-Disposition: form-data; name=\"h\"\r\nX-Pad: ";
    // Pads the block to exactly the cap: 2 bytes for the CR LF after the delimiter, the header
    // text, the padding, and 4 for the two line breaks that end it. One "p" more puts the second
    // part over.
    const size_t LPadToCap = KMultipartHeaderBlockCap - 2 - LHeaderStart.size() - 4;
    const std::string LValueAtCap(static_cast<size_t>(KMultipartFieldValueCap), 'v');
    const TOutcome R = Decode(Body({{LHeaderStart + std::string(LPadToCap, 'p'), "at cap"},
                                    {LHeaderStart + std::string(LPadToCap + 1, 'p'), "over"},
                                    Field("at", LValueAtCap),
                                    Field("over", LValueAtCap + "v"),
                                    Field("b", "2")}));
    // Five parts give three events: the padded header and the value that are one byte over are
    // dropped without a trace.
    ASSERT_EQ(R.Events.size(), 3u);
    EXPECT_EQ(R.Events[0], "field h=at cap");
    // EXPECT_TRUE keeps a failure from printing a value as long as the cap.
    EXPECT_TRUE(R.Events[1] == "field at=" + LValueAtCap) << "a value of the cap's length comes whole";
    EXPECT_EQ(R.Events[2], "field b=2") << "decoding goes on after a part over a cap";
}

// A body of any size made while it is read: a field of AFieldSize bytes
// (over the cap), then a small field and a file.
class TGeneratedBody : public TStream {
public:
    // The head leaves the field "huge" open, and the tail begins with the CR LF that closes it, so
    // the generated bytes between them are exactly the field's value.
    explicit TGeneratedBody(int64_t AFieldSize)
        : FHead("preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"huge\"\r\n\r\n"),
          FTail("\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n"
                "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"tail.txt\"\r\n\r\ntail\r\n"
                "--XyZ--\r\n"),
          FFieldSize(AFieldSize) {
        // Lines that begin like a delimiter and are none.
        FLine = "\r\n--Xy" + std::string(KLine - 6, 'x');
    }

    using TStream::Read;
    using TStream::Write;
    // Fills the buffer from three regions in turn: the head, the repeated line and the tail. Each
    // pass copies up to the nearest end of request, region or line, so a request may span several
    // of them. The count falls short of ACount only at the end of the body.
    int64_t Read(void* ABuffer, int64_t ACount) override {
        auto* LOut = static_cast<char*>(ABuffer);
        int64_t LDone = 0;
        while (LDone < ACount && FPosition < Size()) {
            const int64_t LTailStart = static_cast<int64_t>(FHead.size()) + FFieldSize;
            int64_t N;
            if (FPosition < static_cast<int64_t>(FHead.size())) {
                N = std::min<int64_t>(ACount - LDone, static_cast<int64_t>(FHead.size()) - FPosition);
                std::memcpy(LOut + LDone, FHead.data() + FPosition, static_cast<size_t>(N));
            } else if (FPosition < LTailStart) {
                // The offset within the repeated line. The head has 64 bytes, so position 5064 is
                // byte 5000 of the field and byte 904 of its second line, and at most 3192 bytes
                // can be copied before the line starts again.
                const int64_t LAt = (FPosition - static_cast<int64_t>(FHead.size())) % KLine;
                N = std::min({ACount - LDone, LTailStart - FPosition, KLine - LAt});
                std::memcpy(LOut + LDone, FLine.data() + LAt, static_cast<size_t>(N));
            } else {
                N = std::min<int64_t>(ACount - LDone, Size() - FPosition);
                std::memcpy(LOut + LDone, FTail.data() + (FPosition - LTailStart), static_cast<size_t>(N));
            }
            FPosition += N;
            LDone += N;
            // Counts the bytes handed out and is not set back by Seek, so reading a stretch twice
            // shows in the total.
            FRead += N;
        }
        return LDone;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        // An offset from the end is added to Size(), so it has to be negative to land inside the
        // body.
        FPosition = (AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPosition : Size()) + AOffset;
        return FPosition;
    }
    int64_t Size() override { return static_cast<int64_t>(FHead.size() + FTail.size()) + FFieldSize; }
    int64_t BytesRead() const { return FRead; }

private:
    static constexpr int64_t KLine = 4096;
    std::string FHead, FTail, FLine;
    int64_t FFieldSize;
    int64_t FPosition = 0;
    int64_t FRead = 0;
};

// The peak resident size of the process in KiB, after asking the kernel to
// start counting it anew (where it lets us).
int64_t ResetPeakResidentKiB() {
    // The temporary stream is closed at the end of this statement, so the kernel has received the
    // "5" before the status is read. If the write is refused, the old peak stays and the test
    // measures growth above that.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream LStatus("/proc/self/status");
    std::string LLine;
    while (std::getline(LStatus, LLine)) {
        // The prefix is 6 characters long. std::stoll skips the blanks behind it and stops at the
        // unit, so "VmHWM:   5120 kB" gives 5120.
        if (LLine.rfind("VmHWM:", 0) == 0) return std::stoll(LLine.substr(6));
    }
    return -1;
}

// Reads the same line without the reset, so the value covers everything since ResetPeakResidentKiB
// was called.
int64_t PeakResidentKiB() {
    std::ifstream LStatus("/proc/self/status");
    std::string LLine;
    while (std::getline(LStatus, LLine)) {
        if (LLine.rfind("VmHWM:", 0) == 0) return std::stoll(LLine.substr(6));
    }
    return -1;
}

// Decodes a field of 1 GiB, which is over the cap and must be skipped without being held in
// memory. The field and the file behind it prove that the decoder found its way out of the huge
// value.
TEST(MultipartFormData, MemoryStaysBoundedOnAGibibyteBody) {
    constexpr int64_t KGiB = int64_t(1) << 30;
    test::TTempFolder LDir("qzv_multipart");
    TOwned<TqzvHTTPMultipartFormDataDecoder> D(new TqzvHTTPMultipartFormDataDecoder());
    TOutcome R;
    Record(*D, R);
    TGeneratedBody LBody(KGiB);
    const int64_t LBefore = ResetPeakResidentKiB();
    // A result of -1 means that the status file gave no peak. The growth worked out below would
    // then mean nothing, so the test stops here.
    ASSERT_GT(LBefore, 0);
    D->ExtractFiles(LBody, KBoundary, LDir.Path().string());
    const int64_t LGrowth = PeakResidentKiB() - LBefore;
    EXPECT_EQ(R.Events, (std::vector<std::string>{"field b=2", "file tail.txt"}));
    EXPECT_EQ(test::ReadTextFile(LDir.File("tail.txt")), "tail");
    EXPECT_GE(LBody.BytesRead(), LBody.Size());
    // The slack of 64 KiB leaves room for rereading a little around block edges, but not for a
    // second pass over the body.
    EXPECT_LT(LBody.BytesRead(), LBody.Size() + 64 * 1024) << "the body is read once, the huge value never";
    // The limit is 32 MiB, a thirty-second part of the field, so holding even a small share of the
    // value would show.
    EXPECT_LT(LGrowth, 32 * 1024) << "peak resident size grew by " << LGrowth << " KiB";
}

// Bodies as curl builds them from -F, captured by a listener of the test's
// own, decode to exactly what was sent.
TEST(MultipartFormData, CurlBodiesDecodeToWhatWasSent) {
    ASSERT_TRUE(test::ProgramExists("curl"));
    test::TTempFolder LSource("qzv_curl_source");
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 LRandom(41);
    std::string LLarge(1500000, '\0');
    for (char& C : LLarge) C = static_cast<char>(LRandom());
    // A file that holds what a delimiter starts with.
    LLarge.replace(777777, 6, "\r\n--\r\n");
    const std::string LLargeName = "\xC3\xB1" "and\xC3\xBA \xE2\x82\xAC.bin";
    test::WriteTextFile(LSource.File(LLargeName), LLarge);
    test::WriteTextFile(LSource.File("small.txt"), "small\r\n");
    test::WriteTextFile(LSource.File("empty.txt"), "");
    const std::string LField(300000, 'F');
    test::WriteTextFile(LSource.File("field.txt"), LField);

    test::TScriptedHttp LPeer({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true}});
    // An empty "Expect:" header stops curl from waiting for a "100 Continue" before it sends the
    // body. "--form-string" takes its value literally, where "-F" would read the ";" as the start
    // of an option. "long=<" sends a file's content as a plain field, and "noinput" imitates a
    // file input left empty.
    const test::TSubprocessResult LCurl = test::RunCurl({
        "-H", "Expect:",
        "-F", "plain=value",
        "--form-string", "text=\xC3\xB1" "and\xC3\xBA \xF0\x9F\x98\x80\r\n--XyZ; \"q\"",
        "-F", "large=@" + LSource.File(LLargeName),
        "-F", "quoted=@" + LSource.File("small.txt") + ";filename=\"we\\\"ird;na.txt\"",
        "-F", "up=@" + LSource.File("small.txt") + ";filename=../../etc/passwd",
        "-F", "win=@" + LSource.File("small.txt") + ";filename=C:\\Users\\a\\win.txt",
        "-F", "again=@" + LSource.File("small.txt"),
        "-F", "emptyfile=@" + LSource.File("empty.txt"),
        "-F", "noinput=@/dev/null;filename=",
        "-F", "long=<" + LSource.File("field.txt"),
        LPeer.Url("/upload"),
    });
    ASSERT_EQ(LCurl.ExitCode, 0) << LCurl.Errors;
    const std::vector<test::THttpRequestText> LRequests = LPeer.Requests();
    ASSERT_EQ(LRequests.size(), 1u);
    ASSERT_TRUE(LRequests[0].Ok);
    const std::string LBoundary = GetContentBoundary(LRequests[0].Header("Content-Type"));
    // An empty boundary finds nothing, so this stops the test with the request's head instead of a
    // long list of missing events.
    ASSERT_FALSE(LBoundary.empty()) << LRequests[0].Head;

    const TOutcome R = DecodeAtBlockSizes(LRequests[0].Body, LBoundary);
    // Names are cut to their last component, so "../../etc/passwd" is saved as "passwd" in the
    // target folder. "noinput" has an empty file name after its name and therefore arrives as an
    // empty field.
    EXPECT_EQ(R.Events, (std::vector<std::string>{
                            "field plain=value",
                            "field text=\xC3\xB1" "and\xC3\xBA \xF0\x9F\x98\x80\r\n--XyZ; \"q\"",
                            "file " + LLargeName,
                            "file we%22ird;na.txt",  // curl escapes the quote
                            "file passwd",
                            "file win.txt",
                            "file small.txt",
                            "file empty.txt",
                            "field noinput=",
                            "field long=" + LField,
                        }));
    EXPECT_EQ(R.Files, (std::map<std::string, std::string>{{LLargeName, LLarge},
                                                          {"we%22ird;na.txt", "small\r\n"},
                                                          {"passwd", "small\r\n"},
                                                          {"win.txt", "small\r\n"},
                                                          {"small.txt", "small\r\n"},
                                                          {"empty.txt", ""}}));
}

}  // namespace
}  // namespace qzv
