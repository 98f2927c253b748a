/*
 * Reads RCDATA resources of the running program by name, either as UTF-8 text converted from the
 * ANSI code page, where a missing resource raises, or as raw bytes into the caller's stream, where
 * it gives False.
 */
#include "websocket/server/qzvWebSocket_Resources.h"

#include "platform/rtl/Encodings.h"
#include "platform/win/ResourceTable.h"

namespace qzv {

void LoadResourceAsString(const String& AResourceName, String& AText) {
    if (AResourceName.empty()) return;
    TResourceStream LResource(win::GetModuleHandle(nullptr), AResourceName, win::RT_RCDATA);
    TStringStream LText;
    if (LResource.Size() > 0) LText.CopyFrom(LResource, LResource.Size());
    const TBytes& LBytes = LText.Bytes();
    AText = CodePageToUtf8(LBytes.data(), LBytes.size(), CP_ACP);
}

bool LoadResourceToStream(const String& AResourceName, TStream& AStream) {
    if (AResourceName.empty()) return false;
    win::HMODULE LModule = win::GetModuleHandle(nullptr);
    win::HRSRC LResource = win::FindResource(LModule, AResourceName.c_str(), win::RT_RCDATA);
    if (!LResource) return false;
    win::HGLOBAL LData = win::LoadResource(LModule, LResource);
    if (!LData) return false;
    // Releases the handle on every way out, also when a stream call below raises.
    struct TRelease {
        win::HGLOBAL Data;
        ~TRelease() { win::FreeResource(Data); }
    } LRelease{LData};
    const win::DWORD LSize = win::SizeofResource(LModule, LResource);
    // Sizing first cuts off longer old content: a 100-byte stream given a 40-byte resource ends at
    // 40 bytes. It comes after the lookups so that their failures leave the stream alone.
    AStream.SetSize(LSize);
    AStream.SetPosition(0);
    AStream.WriteBuffer(win::LockResource(LData), LSize);
    AStream.SetPosition(0);
    return true;
}

}  // namespace qzv
