// The registry of header coders: the classes that turn the text of a mail
// header word into the bytes of a charset and back.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"

namespace qzv {

inline constexpr const char* RSHeaderEncodeError = "Could not encode header data using charset \"%s\"";

QZV_DECLARE_EXCEPTION(EIdHeaderEncodeError, EIdException);

// A coder is used as a class: one shared, stateless instance each.
class TIdHeaderCoder {
public:
    virtual ~TIdHeaderCoder() = default;
    // Empty in the base.
    virtual String Decode(const String& ACharSet, const TIdBytes& AData) const;
    virtual TIdBytes Encode(const String& ACharSet, const String& AData) const;
    // False in the base.
    virtual bool CanHandle(const String& ACharSet) const;
    // The place of the coder's unit in the start-up order; the registry
    // keeps that order whatever order the start-up code runs in.
    virtual int32_t StartUpRank() const = 0;
};

using TIdHeaderCoderClass = const TIdHeaderCoder*;

class TIdHeaderCoderList : public TList {
public:
    // From the last added to the first: the first that can handle it; null
    // when none.
    TIdHeaderCoderClass ByCharSet(const String& ACharSet) const;
};

// The process-wide list; it lives for the whole process.
TIdHeaderCoderList* HeaderCoderList();

// Appends a coder once; a null one is ignored.
void AddHeaderCoderClass(TIdHeaderCoderClass ACoder);
void RemoveHeaderCoderClass(TIdHeaderCoderClass ACoder);
TIdHeaderCoderClass FindHeaderCoder(const String& ACharSet);

// With a coder: its Decode into VText and True; without: "" and False.
bool DecodeHeaderBytes(const String& ACharSet, const TIdBytes& ABytes, String& VText);
// With a coder: its Encode; without: EIdHeaderEncodeError.
TIdBytes EncodeHeaderBytes(const String& ACharSet, const String& AText);

}  // namespace qzv
