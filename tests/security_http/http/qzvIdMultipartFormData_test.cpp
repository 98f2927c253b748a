// The multipart/form-data body: its layout, sizes, re-reads, field rules,
// and a real parser (Python's email package) reading it back.
#include "security_http/http/qzvIdMultipartFormData.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/rtl/FileUtils.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"

namespace qzv {
namespace {

// Drains the stream from its current position in reads of AChunk bytes and returns what came out,
// so a small AChunk makes the body break at many more places. AChunk must be positive, since it
// also sizes the buffer.
String ReadAll(TStream& AStream, int64_t AChunk = 65536) {
    String LResult;
    String LBuffer(static_cast<size_t>(AChunk), '\0');
    // The bound ends the loop if Read never returns zero. With one-byte chunks it also caps the
    // result at ten million bytes, far above the bodies used here.
    for (int I = 0; I < 10000000; ++I) {
        const int64_t N = AStream.Read(LBuffer.data(), AChunk);
        if (N <= 0) break;
        LResult.append(LBuffer.data(), static_cast<size_t>(N));
    }
    return LResult;
}

// A file in the temporary folder, removed at the end of the test.
class TTempFile {
public:
    // The process id in the path keeps test programs running side by side apart, but two live
    // objects with the same AName in one process would share a file. The writing stream closes
    // when the constructor ends, so the test can open the file straight away.
    TTempFile(const String& AName, const TIdBytes& AData)
        : FName("/tmp/qzv_mfd_" + IntToStr(getpid()) + "_" + AName) {
        TFileStream LFile(FName, fmCreate);
        if (!AData.empty()) LFile.WriteBuffer(AData.data(), static_cast<int64_t>(AData.size()));
    }
    ~TTempFile() { DeleteFile(FName); }
    const String& Name() const { return FName; }

private:
    String FName;
};

// Builds the header a part should have, independently of FormatHeader: boundary line, disposition,
// then the optional type and transfer lines, and a blank line. The boundary is taken from S
// because it differs between streams; an empty AType or ATransfer leaves its line out.
String PartHeader(const TIdMultiPartFormDataStream& S, const String& ADisposition, const String& AType,
                  const String& ATransfer = String()) {
    String L = "--" + S.Boundary() + "\r\nContent-Disposition: form-data; " + ADisposition + "\r\n";
    if (!AType.empty()) L += "Content-Type: " + AType + "\r\n";
    if (!ATransfer.empty()) L += "Content-Transfer-Encoding: " + ATransfer + "\r\n";
    return L + "\r\n";
}

//--- Layout --------------------------------------------------------------------------

TEST(MultipartFormData, WithoutPartsTheBodyIsEmpty) {
    TIdMultiPartFormDataStream S;
    // With no fields even the closing boundary is left out, so the size is 0 and the first read
    // already reports the end.
    EXPECT_EQ(S.Seek(0, soEnd), 0);
    EXPECT_EQ(S.Size(), 0);
    char C;
    EXPECT_EQ(S.Read(&C, 1), 0);
    EXPECT_EQ(S.RequestContentType(), "multipart/form-data; boundary=" + S.Boundary());
}

TEST(MultipartFormData, Boundary) {
    const String B = TIdMultiPartFormDataStream::MakeBoundary();
    // 8 hyphens plus 15 digits give the 23 characters.
    ASSERT_EQ(B.size(), 23u);
    EXPECT_EQ(B.substr(0, 8), "--------");
    for (size_t I = 8; I < B.size(); ++I) EXPECT_TRUE(isdigit(static_cast<unsigned char>(B[I]))) << B;
}

TEST(MultipartFormData, ATextFieldAndAFile) {
    const TIdBytes LWave = test::PseudoRandomBytes(3000, 7);
    TTempFile LFile("rec.wav", LWave);
    TIdMultiPartFormDataStream S;
    S.AddFormField("model", "whisper-1");
    S.AddFile("file", LFile.Name());
    // No content type is passed to AddFile, so audio/x-wav has to come from the .wav extension.
    // The file bytes go out unchanged under "binary", and the line break before the closing
    // boundary belongs to the framing, not to the file.
    const String LExpected =
        PartHeader(S, "name=\"model\"", "text/plain") + "whisper-1\r\n" +
        PartHeader(S, "name=\"file\"; filename=\"" + ExtractFileName(LFile.Name()) + "\"", "audio/x-wav", "binary") +
        String(LWave.begin(), LWave.end()) + "\r\n--" + S.Boundary() + "--\r\n";
    EXPECT_EQ(S.Seek(0, soEnd), static_cast<int64_t>(LExpected.size()));
    // There is no rewind after the seek to the end: measuring must leave the stream ready to
    // deliver the whole body from its first byte.
    EXPECT_EQ(ReadAll(S), LExpected);
    EXPECT_EQ(S.Position(), static_cast<int64_t>(LExpected.size()));
}

TEST(MultipartFormData, AnEmptyTextValueIsJustALineBreak) {
    TIdMultiPartFormDataStream S;
    S.AddFormField("empty", "");
    EXPECT_EQ(ReadAll(S), PartHeader(S, "name=\"empty\"", "text/plain") + "\r\n--" + S.Boundary() + "--\r\n");
}

// Text goes out as UTF-8 without a transfer encoding unless the caller asks
// for one; an explicit transfer encoding and charset are kept.
TEST(MultipartFormData, TextValueEncodings) {
    const String LSpanish = "espa\xC3\xB1ol";
    // The same eight UTF-8 bytes go in each time, and the two settings decide what happens to the
    // n with tilde: C3 B1 stays as it is in UTF-8, becomes the single byte F1 in the 8-bit forms,
    // and turns into "?" under 7bit. In base64, eight bytes are two full groups of three plus two
    // left over, hence one "=" at the end.
    struct TCase {
        const char* Charset;
        const char* Transfer;
        const char* Body;  // the data between the part header and the next boundary
    } const KCases[] = {
        {"", "", "espa\xC3\xB1ol\r\n"},
        {"", "7bit", "espa?ol\r\n"},
        {"", "8bit", "espa\xF1ol\r\n"},
        {"ISO-8859-1", "", "espa\xF1ol\r\n"},
        {"UTF-8", "quoted-printable", "espa=C3=B1ol\r\n"},
        {"", "quoted-printable", "espa=F1ol\r\n"},
        {"utf-8", "base64", "ZXNwYcOxb2w=\r\n"},
        {"utf-8", "BINARY", "espa\xC3\xB1ol\r\n"},
    };
    for (const TCase& C : KCases) {
        TIdMultiPartFormDataStream S;
        TIdFormDataField* F = S.AddFormField("f", LSpanish, C.Charset);
        F->SetContentTransfer(C.Transfer);
        // The body is read before the header is formatted, and the two must still agree: the part
        // has to start with exactly what FormatHeader returns.
        const String LBody = ReadAll(S);
        const String LHeader = F->FormatHeader();
        ASSERT_EQ(LBody.compare(0, LHeader.size(), LHeader), 0) << C.Transfer;
        EXPECT_EQ(LBody.substr(LHeader.size()), String(C.Body) + "--" + S.Boundary() + "--\r\n")
            << C.Charset << " " << C.Transfer;
        // When no transfer encoding was set, the header must not contain the line at all.
        EXPECT_EQ(LHeader.find("Content-Transfer-Encoding"), *C.Transfer ? LHeader.find("Content-Transfer-Encoding")
                                                                        : String::npos);
        // The size is asked for again after a complete read, so measuring must not depend on how
        // far the body has been read.
        EXPECT_EQ(S.Seek(0, soEnd), static_cast<int64_t>(LBody.size())) << C.Charset << " " << C.Transfer;
    }
}

// The size measured through a seek to the end equals what a full read
// gives, for text and stream fields under every transfer encoding.
TEST(MultipartFormData, TheReportedSizeIsWhatAReadProduces) {
    const TIdBytes LData = test::PseudoRandomBytes(4000, 3);
    // The text gathers what can change an encoded length: a line well past 76 characters, a
    // two-byte character, 100 equals signs that quoted-printable writes as three bytes each, a
    // line starting with a dot, and a bare line feed.
    const String LLongText = String(90, 'x') + " caf\xC3\xA9 " + String(100, '=') + "\r\n.line\n";
    for (const char* LTransfer : {"", "7bit", "8bit", "binary", "quoted-printable", "base64"}) {
        TBytesStream LStream(LData);
        TIdMultiPartFormDataStream S;
        S.AddFormField("text", LLongText, "utf-8")->SetContentTransfer(LTransfer);
        S.AddFormField("data", "application/octet-stream", "", &LStream, "d.bin")->SetContentTransfer(LTransfer);
        S.AddFormField("empty", "")->SetContentTransfer(LTransfer);
        S.AddFormField("plain", "\xC3\xA9t\xC3\xA9", "ISO-8859-1", "text/plain; charset=ISO-8859-1")
            ->SetContentTransfer(LTransfer);
        // Any position other than the start will do; it shows that measuring puts the caller's
        // stream back where it was instead of rewinding it.
        LStream.SetPosition(123);
        const int64_t LSize = S.Seek(0, soEnd);
        EXPECT_EQ(LStream.Position(), 123) << LTransfer;  // measuring restores the position
        S.Seek(0, soBeginning);
        EXPECT_EQ(static_cast<int64_t>(ReadAll(S).size()), LSize) << LTransfer;
        int64_t LFieldSum = 0;
        for (int32_t I = 0; I < S.Fields().Count(); ++I) LFieldSum += S.Fields().Items(I)->FieldSize();
        // Each field's size covers its own boundary line and trailing line break. What remains is
        // the closing line: two hyphens, the boundary, two hyphens and CR LF, so 6 bytes plus the
        // boundary, or 29 with 23 characters.
        EXPECT_EQ(LSize, LFieldSum + static_cast<int64_t>(S.Boundary().size()) + 6);
    }
}

TEST(MultipartFormData, ChunksRewindsAndTheCallersStream) {
    const TIdBytes LData = test::PseudoRandomBytes(10000, 5);
    TBytesStream LStream(LData);
    TIdMultiPartFormDataStream S;
    S.AddFormField("a", "1");
    S.AddFormField("blob", "", "", &LStream, "blob.bin");
    S.AddFormField("q", "long " + String(200, 'y'))->SetContentTransfer("quoted-printable");
    const String LWhole = ReadAll(S);
    EXPECT_EQ(LStream.Position(), 0);  // back at its start after the part
    S.Seek(0, soBeginning);
    EXPECT_EQ(S.Position(), 0);
    // One-byte reads split the body at every possible place, inside headers, line breaks and
    // quoted-printable escapes; chunks of 7 shift the splits against the part borders. Neither may
    // change the result.
    EXPECT_EQ(ReadAll(S, 1), LWhole);
    S.Seek(0, soBeginning);
    EXPECT_EQ(ReadAll(S, 7), LWhole);

    // A rewind in the middle of a part starts the body over.
    S.Seek(0, soBeginning);
    String LPart(500, '\0');
    // The first part and the blob's header are together shorter than 500 bytes, so this read stops
    // inside the blob data and the rewind below has a half-sent part to discard.
    ASSERT_EQ(S.Read(LPart.data(), 500), 500);
    EXPECT_EQ(S.Seek(0, soCurrent), 500);
    EXPECT_EQ(S.Seek(10, soBeginning), 500);  // other seeks leave the position
    S.Seek(0, soBeginning);
    EXPECT_EQ(ReadAll(S), LWhole);

    // Through the byte-array form of the stream as well.
    S.Seek(0, soBeginning);
    TIdBytes LBytes(100);
    EXPECT_EQ(S.Read(LBytes, 0, 100), 100);
    EXPECT_EQ(String(LBytes.begin(), LBytes.begin() + 100), LWhole.substr(0, 100));
}

//--- Field rules -----------------------------------------------------------------------

TEST(MultipartFormData, ContentTypesAndCharsets) {
    TIdMultiPartFormDataStream S;
    TIdFormDataField* F = S.AddFormField("f", "v");
    // A charset parameter inside the content type is split off into Charset, and FormatHeader
    // joins the two again with the charset in quotes.
    F->SetContentType("text/plain; charset=utf-8");
    EXPECT_EQ(F->ContentType(), "text/plain");
    EXPECT_EQ(F->Charset(), "utf-8");
    EXPECT_NE(F->FormatHeader().find("\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"), String::npos);

    TIdFormDataField* G = S.AddFormField("g", "v");
    G->SetContentType("text/html");
    // A text type without a charset parameter falls back to us-ascii.
    EXPECT_EQ(G->Charset(), "us-ascii");
    // An empty type asks for one derived from the file name. No name is set yet, so the general
    // octet-stream type results; the same call after the name report.pdf gives application/pdf.
    G->SetContentType("");
    EXPECT_EQ(G->ContentType(), "application/octet-stream");
    // Only the last path component is kept, so local directories don't reach the header.
    G->SetFileName("C/dir/picture.png");
    EXPECT_EQ(G->FileName(), "picture.png");
    G->SetFileName("/full/path/to/report.pdf");
    EXPECT_EQ(G->FileName(), "report.pdf");
    G->SetContentType("");
    EXPECT_EQ(G->ContentType(), "application/pdf");

    EXPECT_THROW(G->SetContentTransfer("gzip"), EIdUnsupportedTransfer);
    // The transfer name is matched without regard to case but stored as the caller wrote it.
    G->SetContentTransfer("BINARY");
    EXPECT_EQ(G->ContentTransfer(), "BINARY");
    // Setting the current value back must be accepted, whatever the default is, while an unknown
    // letter is refused.
    G->SetHeaderEncoding(G->HeaderEncoding());
    EXPECT_THROW(G->SetHeaderEncoding('X'), EIdUnsupportedEncoding);
    G->SetHeaderEncoding('Q');
    EXPECT_EQ(G->HeaderEncoding(), 'Q');
}

TEST(MultipartFormData, FieldKinds) {
    TIdMultiPartFormDataStream S;
    TStringStream LStream("data");
    TIdFormDataField* LText = S.AddFormField("t", "v");
    // A text field refuses stream access in both directions, even for a null stream, and a stream
    // field refuses FieldValue.
    EXPECT_THROW(LText->FieldStream(), EIdInvalidObjectType);
    EXPECT_THROW(LText->SetFieldStream(nullptr), EIdInvalidObjectType);
    // With an empty content type and transfer, text/plain follows from the .txt name and the
    // transfer defaults to binary.
    TIdFormDataField* LData = S.AddObject("s", "", "", &LStream, "x.txt");
    EXPECT_EQ(LData->ContentType(), "text/plain");
    EXPECT_EQ(LData->ContentTransfer(), "binary");
    EXPECT_THROW(LData->FieldValue(), EIdInvalidObjectType);
    EXPECT_EQ(LData->FieldStream(), &LStream);
    // Assigning a text value is allowed on a stream field and turns it into a text field.
    LData->SetFieldValue("now text");
    EXPECT_EQ(LData->FieldValue(), "now text");

    TStringList LNotAStream;
    EXPECT_THROW(S.AddObject("o", "", "", &LNotAStream), EIdInvalidObjectType);
    EXPECT_THROW(S.AddFormField("n", "", "", static_cast<TStream*>(nullptr)), EIdInvalidObjectType);
    // The two refused additions left no field behind.
    EXPECT_EQ(S.Fields().Count(), 2);

    char C = 0;
    EXPECT_THROW(S.Write(&C, 1), EIdUnsupportedOperation);
    EXPECT_THROW(S.SetSize(10), EIdUnsupportedOperation);
    // Write is called a second time to look at the message, which EXPECT_THROW can't do.
    try {
        S.Write(&C, 1);
    } catch (const EIdUnsupportedOperation& E) {
        EXPECT_EQ(E.Message(), "Unsupported operation.");
    }

    S.Clear();
    EXPECT_EQ(S.Fields().Count(), 0);
    EXPECT_EQ(S.Seek(0, soEnd), 0);
    EXPECT_EQ(S.Read(&C, 1), 0);
}

TEST(MultipartFormData, Files) {
    TIdMultiPartFormDataStream S;
    EXPECT_THROW(S.AddFile("f", "/nonexistent/file.bin"), EFOpenError);
    TTempFile LFile("names.txt", test::TextBytes("hello"));
    EXPECT_THROW(S.AddFile("bad\nname", LFile.Name()), EIdException);
    // Neither the missing file nor the bad field name may leave a half-made field in the list.
    EXPECT_EQ(S.Fields().Count(), 0);
    TIdFormDataField* F = S.AddFile("f", LFile.Name(), "text/plain; charset=utf-8");
    EXPECT_EQ(F->ContentType(), "text/plain");
    EXPECT_EQ(F->Charset(), "utf-8");
    // The file is held open with writes by others denied.
    EXPECT_THROW(TFileStream(LFile.Name(), fmOpenReadWrite | fmShareDenyWrite), EFOpenError);
    S.Clear();
    // Opening succeeds only because Clear let go of the file; if it were still held, the
    // constructor would throw as it did above and the test would fail.
    TFileStream LAgain(LFile.Name(), fmOpenReadWrite | fmShareDenyWrite);
}

TEST(MultipartFormData, NamesCannotStartHeaderLines) {
    TIdMultiPartFormDataStream S;
    TIdFormDataField* F = S.AddFormField("ok", "v");
    // CR, LF and NUL are refused on their own as well as in a pair. The last string needs its
    // explicit length, or it would end at the NUL and become the valid name "a".
    for (const String& LBad : {String("a\r\nContent-Type: x"), String("a\rb"), String("a\nb"), String("a\0b", 3)}) {
        try {
            F->SetFieldName(LBad);
            ADD_FAILURE() << "field name accepted";
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), RSMFDInvalidFieldName);
        }
        EXPECT_THROW(F->SetFileName(LBad), EIdException);
        EXPECT_THROW(S.AddFormField(LBad, "v"), EIdException);
    }
    // The refused calls changed nothing: the old name stays and no field was added.
    EXPECT_EQ(F->FieldName(), "ok");
    EXPECT_EQ(S.Fields().Count(), 1);

    // Quotes and backslashes are allowed but escaped with a backslash, so a quote can't end the
    // quoted parameter early: q"uote.txt is sent as q\"uote.txt.
    F->SetFieldName("say \"hi\" \\o/");
    F->SetFileName("q\"uote.txt");
    EXPECT_NE(F->FormatHeader().find("name=\"say \\\"hi\\\" \\\\o/\"; filename=\"q\\\"uote.txt\""), String::npos);
}

//--- A real parser reads it back ---------------------------------------------------------

TEST(MultipartFormData, PythonEmailParserReadsItBack) {
    struct TPart {
        String Name;
        String FileName;
        TIdBytes Data;
    };
    // The loop below picks out entries 3, 4 and 5 by index, so keep their places when adding
    // cases. The literal "ma\xC3\xB1" "ana" is split because the following "a" would otherwise be
    // read as part of the hex escape.
    std::vector<TPart> LParts = {
        {"prompt", "", test::TextBytes("Transcribe this: a\xC3\xB1o, na\xC3\xAFve, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E and a line "
                                       "that runs well past seventy-six characters so soft breaks would show if there were any")},
        {".dot", "", test::TextBytes(".starts with a dot\r\n.and a second line")},
        {"quote\"and\\backslash", "", test::TextBytes("v")},
        {"qp", "", test::TextBytes("=C3=A9 is not decoded here: ma\xC3\xB1" "ana " + String(80, 'z'))},
        {"b64", "", test::TextBytes("\xE2\x82\xAC base64")},
        {"file", "a \"quoted\" name.bin", test::PseudoRandomBytes(20000, 11)},
        {"empty", "", {}},
    };
    TBytesStream LBlob(LParts[5].Data);
    TIdMultiPartFormDataStream S;
    for (size_t I = 0; I < LParts.size(); ++I) {
        if (I == 5) {
            S.AddFormField(LParts[I].Name, "", "", &LBlob, LParts[I].FileName);
            continue;
        }
        // The two encoded parts name utf-8 explicitly, since quoted-printable without a charset
        // sends one byte per character and the parser would then return other bytes than went in.
        TIdFormDataField* F = S.AddFormField(LParts[I].Name, String(LParts[I].Data.begin(), LParts[I].Data.end()),
                                             I == 3 || I == 4 ? "utf-8" : "");
        if (I == 3) F->SetContentTransfer("quoted-printable");
        if (I == 4) F->SetContentTransfer("base64");
    }
    const int64_t LSize = S.Seek(0, soEnd);
    S.Seek(0, soBeginning);
    const String LBody = ReadAll(S, 4096);
    ASSERT_EQ(static_cast<int64_t>(LBody.size()), LSize);

    // The body has no header of its own, so the script puts the request's content type in front to
    // give the parser the boundary. It prints one line per part with name, file name and decoded
    // data in hex, which keeps line breaks and binary bytes out of the comparison. Defects add
    // extra lines and so make the comparison fail; a body that isn't multipart ends the script
    // with an error.
    const char* KScript = R"(
import sys, email, email.utils
raw = sys.stdin.buffer.read()
msg = email.message_from_bytes(b'Content-Type: ' + sys.argv[1].encode() + b'\r\n\r\n' + raw)
assert msg.is_multipart(), 'not multipart'
for part in msg.get_payload():
    name = email.utils.collapse_rfc2231_value(part.get_param('name', header='content-disposition'))
    fname = part.get_filename() or ''
    data = part.get_payload(decode=True) or b''
    print(name.encode().hex(), fname.encode().hex(), data.hex())
for d in msg.defects: print('defect', d)
)";
    test::TSubprocessResult R =
        test::RunSubprocess({"/usr/bin/python3", "-c", KScript, S.RequestContentType()}, LBody);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    String LExpected;
    // Builds the same lines in the order the fields were added. An empty file name or empty data
    // still leaves its separating space, as Python's print does.
    for (const TPart& P : LParts)
        LExpected += test::BytesToLowerHex(test::TextBytes(P.Name)) + " " +
                     test::BytesToLowerHex(test::TextBytes(P.FileName)) + " " + test::BytesToLowerHex(P.Data) + "\n";
    EXPECT_EQ(R.Output, LExpected);
}

}  // namespace
}  // namespace qzv
