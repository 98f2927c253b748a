/*
 * Fits the generic 3-to-4 coder with the Base64 alphabet: the constructors copy tables that are
 * built once per process into each coder object.
 */
#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

const TIdDecodeTable& Base64DecodeTable() {
    // A function-local static is built on the first call, so start-up code elsewhere may call this
    // before GBuiltAtStartUp is initialized.
    static const TIdDecodeTable LTable = [] {
        TIdDecodeTable T;
        TIdDecoder4to3::ConstructDecodeTable(GBase64CodeTable, T);
        return T;
    }();
    return LTable;
}

namespace {

const TIdBytes& Base64CodingTable() {
    // Takes the 64 characters without the closing zero.
    static const TIdBytes LTable(GBase64CodeTable, GBase64CodeTable + 64);
    return LTable;
}

}  // namespace

TIdEncoderMIME::TIdEncoderMIME(TComponent* AOwner) : TIdEncoder3to4(AOwner) {
    FCodingTable = Base64CodingTable();
    FFillChar = '=';
}

TIdDecoderMIME::TIdDecoderMIME(TComponent* AOwner) : TIdDecoder4to3(AOwner) {
    FDecodeTable = Base64DecodeTable();
    FCodingTable = Base64CodingTable();
    FFillChar = '=';
}

//--- Start-up ----------------------------------------------------------------------

namespace {

// Built once at start-up, as every decoder copies it.
const TIdDecodeTable& GBuiltAtStartUp = Base64DecodeTable();

}  // namespace

}  // namespace qzv
