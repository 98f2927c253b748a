#include "platform/rtl/Streams.h"

#include <algorithm>

namespace qzv {

int64_t TStream::Read(TBytes& ABuffer, int64_t AOffset, int64_t ACount) {
    if (ACount <= 0) return 0;
    QZV_ASSERT(AOffset >= 0 && static_cast<uint64_t>(AOffset + ACount) <= ABuffer.size());
    return Read(ABuffer.data() + AOffset, ACount);
}

int64_t TStream::Write(const TBytes& ABuffer, int64_t AOffset, int64_t ACount) {
    if (ACount <= 0) return 0;
    QZV_ASSERT(AOffset >= 0 && static_cast<uint64_t>(AOffset + ACount) <= ABuffer.size());
    return Write(ABuffer.data() + AOffset, ACount);
}

void TStream::ReadBuffer(void* ABuffer, int64_t ACount) {
    if (ACount != 0 && Read(ABuffer, ACount) != ACount) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* ABuffer, int64_t ACount) {
    if (ACount != 0 && Write(ABuffer, ACount) != ACount) throw EWriteError("Stream write error");
}

void TStream::ReadBuffer(TBytes& ABuffer, int64_t ACount) {
    if (ACount <= 0) return;
    QZV_ASSERT(static_cast<uint64_t>(ACount) <= ABuffer.size());
    ReadBuffer(ABuffer.data(), ACount);
}

void TStream::WriteBuffer(const TBytes& ABuffer, int64_t ACount) {
    if (ACount <= 0) return;
    QZV_ASSERT(static_cast<uint64_t>(ACount) <= ABuffer.size());
    WriteBuffer(ABuffer.data(), ACount);
}

int64_t TStream::CopyFrom(TStream& ASource, int64_t ACount) {
    constexpr int64_t KBlock = 1 << 20;
    if (ACount == 0) {
        ASource.SetPosition(0);
        ACount = ASource.Size();
    }
    const int64_t LTotal = ACount;
    TBytes LBuffer(static_cast<size_t>(std::min(ACount, KBlock)));
    while (ACount > 0) {
        int64_t N = std::min(ACount, KBlock);
        ASource.ReadBuffer(LBuffer.data(), N);
        WriteBuffer(LBuffer.data(), N);
        ACount -= N;
    }
    return LTotal;
}

int64_t TStream::Position() { return Seek(0, soCurrent); }

int64_t TStream::Size() {
    int64_t LPos = Seek(0, soCurrent);
    int64_t LSize = Seek(0, soEnd);
    Seek(LPos, soBeginning);
    return LSize;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream does not support resizing"); }

}  // namespace qzv
