/*
 * Keeps one process-wide list of header coders and routes each decode or encode request to a coder
 * that accepts the charset name. Units register their coder at start-up through
 * AddHeaderCoderClass, which keeps the list sorted by StartUpRank. DecodeHeaderBytes and
 * EncodeHeaderBytes look a coder up under the list lock, then convert after the lock is released.
 */
#include "security_http/coders/qzvIdHeaderCoderBase.h"

#include <mutex>

namespace qzv {

//--- State -----------------------------------------------------------------------

namespace {

// Guards changes of the list against lookups on other threads (changes
// happen at start-up and shut-down only).
std::mutex& ListLock() {
    // Built on first use, so a unit that registers during static initialisation finds the mutex
    // ready whatever order the source files start in.
    static std::mutex LLock;
    return LLock;
}

}  // namespace

//--- TIdHeaderCoder --------------------------------------------------------------------

String TIdHeaderCoder::Decode(const String&, const TIdBytes&) const { return String(); }
TIdBytes TIdHeaderCoder::Encode(const String&, const String&) const { return TIdBytes(); }
bool TIdHeaderCoder::CanHandle(const String&) const { return false; }

//--- TIdHeaderCoderList ----------------------------------------------------------------

TIdHeaderCoderClass TIdHeaderCoderList::ByCharSet(const String& ACharSet) const {
    // Takes no lock itself; FindHeaderCoder holds it around this loop, so a CanHandle must not
    // call back into the registry, whose mutex is not recursive.
    for (int32_t I = Count() - 1; I >= 0; --I) {
        auto LCoder = static_cast<TIdHeaderCoderClass>(Get(I));
        if (LCoder->CanHandle(ACharSet)) return LCoder;
    }
    return nullptr;
}

TIdHeaderCoderList* HeaderCoderList() {
    // Never freed: coders' units may remove themselves at any point of the
    // shut-down.
    static TIdHeaderCoderList* LList = new TIdHeaderCoderList();
    return LList;
}

void AddHeaderCoderClass(TIdHeaderCoderClass ACoder) {
    if (!ACoder) return;
    std::lock_guard<std::mutex> LGuard(ListLock());
    TIdHeaderCoderList* L = HeaderCoderList();
    void* LItem = const_cast<TIdHeaderCoder*>(ACoder);
    if (L->IndexOf(LItem) >= 0) return;
    // Walks back past higher ranks; equal ranks keep their order of arrival. With ranks 1 and 3
    // listed, rank 2 starts at index 2, steps to 1 and goes in between.
    int32_t I = L->Count();
    while (I > 0 && static_cast<TIdHeaderCoderClass>(L->Get(I - 1))->StartUpRank() > ACoder->StartUpRank()) --I;
    L->Insert(I, LItem);
}

void RemoveHeaderCoderClass(TIdHeaderCoderClass ACoder) {
    std::lock_guard<std::mutex> LGuard(ListLock());
    HeaderCoderList()->Remove(const_cast<TIdHeaderCoder*>(ACoder));
}

TIdHeaderCoderClass FindHeaderCoder(const String& ACharSet) {
    std::lock_guard<std::mutex> LGuard(ListLock());
    return HeaderCoderList()->ByCharSet(ACharSet);
}

bool DecodeHeaderBytes(const String& ACharSet, const TIdBytes& ABytes, String& VText) {
    TIdHeaderCoderClass LCoder = FindHeaderCoder(ACharSet);
    if (!LCoder) {
        VText.clear();
        return false;
    }
    VText = LCoder->Decode(ACharSet, ABytes);
    return true;
}

TIdBytes EncodeHeaderBytes(const String& ACharSet, const String& AText) {
    TIdHeaderCoderClass LCoder = FindHeaderCoder(ACharSet);
    if (!LCoder) throw EIdHeaderEncodeError(Format(RSHeaderEncodeError, {ACharSet}));
    return LCoder->Encode(ACharSet, AText);
}

}  // namespace qzv
