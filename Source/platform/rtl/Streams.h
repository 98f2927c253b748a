// The stream family of the run-time layer.
#pragma once

#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// Read and Write return the count moved; ReadBuffer and WriteBuffer raise on
// a short transfer.
class TStream : public TObject {
public:
    virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
    virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
    virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;

    int64_t Read(TBytes& ABuffer, int64_t AOffset, int64_t ACount);
    int64_t Write(const TBytes& ABuffer, int64_t AOffset, int64_t ACount);
    int64_t Read(TBytes& ABuffer, int64_t ACount) { return Read(ABuffer, 0, ACount); }
    int64_t Write(const TBytes& ABuffer, int64_t ACount) { return Write(ABuffer, 0, ACount); }

    // Raise EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* ABuffer, int64_t ACount);
    void WriteBuffer(const void* ABuffer, int64_t ACount);
    void ReadBuffer(TBytes& ABuffer, int64_t ACount);
    void WriteBuffer(const TBytes& ABuffer, int64_t ACount);

    // Copies ACount bytes from ASource; a count of 0 copies all of ASource
    // from its start. Returns the count copied.
    int64_t CopyFrom(TStream& ASource, int64_t ACount = 0);

    int64_t Position();
    void SetPosition(int64_t AValue) { Seek(AValue, soBeginning); }
    virtual int64_t Size();
    // The base raises; streams that can be resized override it.
    virtual void SetSize(int64_t ANewSize);
};

}  // namespace qzv
