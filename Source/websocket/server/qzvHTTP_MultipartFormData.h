// Splits a stored multipart/form-data body into its parts: every file part
// is written to a file of its own in a given folder, every plain field is
// reported through an event. The stream is read in blocks, so a body larger
// than memory can be decoded.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/qzvHTTP_Classes.h"
#include "platform/rtl/Streams.h"

namespace qzv {

// Bytes read at a time while looking for the next delimiter.
inline constexpr int32_t KMultipartReadBlockSize = 100000;
// A part's header block (from the delimiter's line end to the blank line
// included) and a field's value may grow no larger; a part over either is
// skipped as malformed.
inline constexpr int32_t KMultipartHeaderBlockCap = 16 * 1024;
inline constexpr int64_t KMultipartFieldValueCap = 8 * 1024 * 1024;
// A file name that is taken gets "-1" ... "-<this>" before its extension;
// past that the creation fails.
inline constexpr int32_t KMultipartMaxNameSuffix = 9999;

// May change the name and the folder a file is saved under.
using TqzvHTTPMultipartFormDataBeforeSaveFileEvent =
    std::function<void(TObject* Sender, String& aFileName, String& aFilePath)>;
// The name actually written, in the folder (with its trailing delimiter, or
// "" for the current folder).
using TqzvHTTPMultipartFormDataAfterSaveFileEvent =
    std::function<void(TObject* Sender, const String& aFileName, const String& aFilePath)>;
using TqzvHTTPMultipartFormDataInputEvent =
    std::function<void(TObject* Sender, const String& aName, const String& aValue)>;

class TqzvHTTPMultipartFormDataDecoder : public TqzvHTTPComponent_Base {
public:
    explicit TqzvHTTPMultipartFormDataDecoder(TComponent* AOwner = nullptr);

    // Decodes the whole stream from its start; ABoundary is the boundary
    // parameter of the Content-Type (without the leading "--"), APath the
    // folder for files ("" for the current one). The events fire on the
    // calling thread, each part's once its closing delimiter is found.
    //
    // A file part is saved under the last component of its file name,
    // created anew: an existing file is never replaced, a taken name gets
    // "-1", "-2", ... before its extension. A file name that is empty, "."
    // or "..", or holds a control character, skips the part. Header text,
    // names and field values are read as UTF-8, or byte by byte (U+0000 to
    // U+00FF) when they are not valid UTF-8.
    //
    // Malformed input raises nothing: bytes before the first delimiter and
    // after the final one are ignored, a part without a blank line after
    // its headers (within the header cap), without a name, or over a cap is
    // skipped, and a part whose closing delimiter never comes is dropped.
    // A file that cannot be created or written raises the platform's file
    // error (EFCreateError, EWriteError); files saved before stay. What an
    // event handler raises passes through. Moves the stream's position.
    void ExtractFiles(TStream& AStream, const String& ABoundary, const String& APath);

    // At least 1.
    int32_t ReadBlockSize() const { return FReadBlockSize; }
    void SetReadBlockSize(int32_t AValue) { FReadBlockSize = AValue < 1 ? 1 : AValue; }

    TqzvHTTPMultipartFormDataBeforeSaveFileEvent OnBeforeSaveFile;
    TqzvHTTPMultipartFormDataAfterSaveFileEvent OnAfterSaveFile;
    TqzvHTTPMultipartFormDataInputEvent OnReadInput;

private:
    // One parameter of a part's header block ("name", "filename"): the
    // first line holding AName followed by "=" (case ignored) whose items
    // (split at ";" outside quotes) have a key containing AName decides:
    // the value when the first such key is AName itself, else "". Quotes
    // are removed from the value.
    String GetHeaderParameter(const String& AHeaderText, const String& AName) const;
    void SaveFile(TStream& AStream, int64_t AContentStart, int64_t AContentLength, String AFileName,
                  const String& APath);
    void ReadInput(TStream& AStream, int64_t AContentStart, int64_t AContentLength, const String& AName);

    int32_t FReadBlockSize = KMultipartReadBlockSize;
};

}  // namespace qzv
