/*
 * Pins down the observable contract of TIdBuffer, a byte queue that is appended at the back and
 * drained from a moving head. Most tests write counting bytes, so a lost, repeated or shifted byte
 * shows up as a wrong value, and then compare size, capacity and head position after each step.
 * Step order matters inside a test, because each expectation builds on what earlier writes and
 * removals left behind. Failed calls are checked for their exception, and in several cases for its
 * message.
 */
#include "foundation/io/qzvIdBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/rtl/Streams.h"

namespace qzv {
namespace {

// Values wrap at 256, so Seq(3000) holds 1 at index 2049.
TIdBytes Seq(int32_t ACount, uint8_t AFirst = 0) {
    TIdBytes L(static_cast<size_t>(ACount));
    for (int32_t I = 0; I < ACount; ++I) L[size_t(I)] = uint8_t(AFirst + I);
    return L;
}

// Passing position 0 copies without removing, so a test can inspect the content and carry on with
// the same buffer. An empty buffer gives an empty array without an extract call.
TIdBytes Unread(TIdBuffer& ABuffer) {
    TIdBytes L;
    if (ABuffer.Size() > 0) ABuffer.ExtractToBytes(L, -1, true, 0);
    return L;
}

// Growth and compaction: capacity and head after each step.
TEST(IdBuffer, GrowsByGrowthFactorAndCompactsLazily) {
    TIdBuffer B;
    B.Write(Seq(10));
    EXPECT_EQ(B.Capacity(), 10);  // exact copy into an empty buffer
    B.Write(Seq(5, 10));
    // The 15 bytes needed exceed the capacity of 10, so the new capacity is the needed size plus
    // the growth factor of 2048.
    EXPECT_EQ(B.Capacity(), 10 + 5 + 2048);
    EXPECT_EQ(Unread(B), Seq(15));

    TIdBuffer C;
    C.Write(Seq(10));
    C.Remove(3);
    EXPECT_EQ(C.Size(), 7);
    EXPECT_EQ(C.HeadIndex(), 3);  // no move on a small removal
    C.Write(Seq(1, 10));
    EXPECT_EQ(C.HeadIndex(), 0);  // the append compacted first
    EXPECT_EQ(Unread(C), Seq(8, 3));

    TIdBuffer D;
    D.Write(Seq(3000));
    D.Remove(2049);  // head passes GrowthFactor: compact with shrinking
    EXPECT_EQ(D.HeadIndex(), 0);
    EXPECT_EQ(D.Size(), 951);
    // 951 unread bytes plus the growth factor of 2048.
    EXPECT_EQ(D.Capacity(), 2999);
    EXPECT_EQ(D.PeekByte(0), uint8_t(2049 & 0xFF));
}

// Capacity follows the rules while the storage behind it is kept: bytes
// left over in it from earlier data never show through a gap.
TEST(IdBuffer, CapacityGoesDownWithoutOldBytesShowingThrough) {
    TIdBuffer B;
    // A non-zero filler is essential here: stale bytes in the gap would read as 0xAA, whereas the
    // test expects zeros.
    B.Write(TIdBytes(3000, 0xAA));
    B.Remove(2049);
    EXPECT_EQ(B.Capacity(), 2999);
    B.Write(Seq(2), 1000);  // leaves a gap of 49 bytes after the 951
    EXPECT_EQ(B.Size(), 1002);
    TIdBytes LAll = Unread(B);
    EXPECT_EQ(TIdBytes(LAll.begin(), LAll.begin() + 951), TIdBytes(951, 0xAA));
    EXPECT_EQ(TIdBytes(LAll.begin() + 951, LAll.begin() + 1000), TIdBytes(49, 0));
    EXPECT_EQ(TIdBytes(LAll.begin() + 1000, LAll.end()), Seq(2));
    // An append that fits the capacity goes behind the data.
    B.Write(Seq(3, 7));
    EXPECT_EQ(B.Size(), 1005);
    // The append fills indexes 1002 to 1004 with 7, 8 and 9, so the last one is 9.
    EXPECT_EQ(B.PeekByte(1004), 9);
    // Asking for a capacity by name gives exactly that.
    B.SetCapacity(1005);
    EXPECT_EQ(B.Capacity(), 1005);
    EXPECT_EQ(B.PeekByte(1004), 9);
}

// Reads of one size taken out in pieces of another, for several growth
// factors: every byte comes out in order, each append leaves the head at
// the front and the capacity never falls below the data (a negative factor
// adds no room, it never takes room away).
TEST(IdBuffer, AppendsAndRemovalsKeepOrderForEveryGrowthFactor) {
    for (int32_t LGrowth : {-100, 0, 7, 2048, 32768}) {
        TIdBuffer B(LGrowth);
        uint32_t LNextIn = 0, LNextOut = 0;
        for (int Round = 0; Round < 300; ++Round) {
            // Sizes run from 1 to 40000 in a scattered but repeatable order: round 0 writes 1
            // byte, round 1 writes 7920.
            TIdBytes L(static_cast<size_t>((Round * 7919) % 40000 + 1));
            for (auto& V : L) V = uint8_t(LNextIn++);
            B.Write(L);
            ASSERT_EQ(B.HeadIndex(), 0) << LGrowth;
            ASSERT_GE(B.Capacity(), B.Size()) << LGrowth;
            // Leaves at most 0, 3000, 6000, 9000 or 12000 bytes, depending on the round, so the
            // next append meets both an empty buffer and one with unread data.
            while (B.Size() > (Round % 5) * 3000) {
                TIdBytes LOut;
                // The piece size is fixed within a round, for example 2730 in round 1; the minimum
                // trims the last piece so that it never asks for more than is there.
                B.ExtractToBytes(LOut, std::min(B.Size(), (Round * 104729) % 3000 + 1));
                TIdBytes LWant(LOut.size());
                for (auto& V : LWant) V = uint8_t(LNextOut++);
                ASSERT_EQ(LOut, LWant) << LGrowth;
                ASSERT_GE(B.Capacity(), B.Size()) << LGrowth;
            }
        }
    }
}

TEST(IdBuffer, RemoveBeyondSizeClearsAndReportsTheCountAsked) {
    std::vector<int32_t> LRemoved;
    TIdBuffer B([&](TObject*, int32_t N) { LRemoved.push_back(N); });
    B.Write(Seq(20));
    B.Remove(5);
    // Only 15 bytes are left. The excess is no error: the buffer is emptied, its capacity drops to
    // 0, and the callback still receives 50, not 15.
    B.Remove(50);
    EXPECT_EQ(B.Size(), 0);
    EXPECT_EQ(B.Capacity(), 0);
    EXPECT_EQ(LRemoved, (std::vector<int32_t>{5, 50}));
}

TEST(IdBuffer, ExtractToStringCounts) {
    TIdBuffer B;
    B.Write(String("hello"));
    // Zero is a real count that takes nothing, unlike -1, which takes all that is left.
    EXPECT_EQ(B.ExtractToString(0), "");
    EXPECT_EQ(B.Size(), 5);
    EXPECT_EQ(B.ExtractToString(2), "he");
    EXPECT_EQ(B.ExtractToString(-1), "llo");
    EXPECT_EQ(B.Size(), 0);
}

// A non-null Error selects the exception branch of the loop, and Expected is then not read.
struct IndexOfCase {
    const char* Name;
    TIdBytes Content;
    TIdBytes Needle;
    int32_t Start;
    int32_t Expected;       // when no error
    const char* Error;      // message when it raises
};

TEST(IdBuffer, IndexOfTable) {
    const TIdBytes LAbCrLf{'a', 'b', 13, 10};
    const TIdBytes LCrLf{13, 10};
    // The rows also fix the order of the checks. A start must lie within the data, so with four
    // bytes 3 is valid and gives -1, while 4 raises. An empty buffer answers -1 before the start
    // or the needle is looked at, even for start 9 with an empty needle.
    const IndexOfCase LCases[] = {
        {"from 0", LAbCrLf, LCrLf, 0, 2, nullptr},
        {"from 3 the pair no longer fits", LAbCrLf, LCrLf, 3, -1, nullptr},
        {"from 4 is past the data", LAbCrLf, LCrLf, 4, 0, RSBufferInvalidStartPos},
        {"negative start", LAbCrLf, LCrLf, -1, 0, RSBufferInvalidStartPos},
        {"empty needle", LAbCrLf, TIdBytes(), 0, 0, RSBufferMissingTerminator},
        {"empty buffer wins over every check", TIdBytes(), TIdBytes(), 9, -1, nullptr},
        {"partial first-byte matches", TIdBytes{13, 13, 'x', 13, 10}, LCrLf, 0, 3, nullptr},
        {"needle longer than data", TIdBytes{'a'}, LCrLf, 0, -1, nullptr},
    };
    for (const IndexOfCase& C : LCases) {
        TIdBuffer B;
        B.Write(C.Content);
        if (C.Error) {
            try {
                B.IndexOf(C.Needle, C.Start);
                ADD_FAILURE() << C.Name << ": no exception";
            } catch (const EIdException& E) {
                // Comparing the message tells a bad start from a missing terminator, since both
                // raise an EIdException.
                EXPECT_EQ(E.Message(), C.Error) << C.Name;
            }
        } else {
            EXPECT_EQ(B.IndexOf(C.Needle, C.Start), C.Expected) << C.Name;
        }
    }
    TIdBuffer B;
    B.Write(LAbCrLf);
    EXPECT_EQ(B.IndexOf(uint8_t(10), 0), 3);
    EXPECT_EQ(B.IndexOf(uint8_t('z'), 0), -1);
    EXPECT_THROW(B.IndexOf(uint8_t(10), 4), EIdException);
    EXPECT_EQ(B.IndexOf(String("b\r"), 0), 1);
}

TEST(IdBuffer, IntegersInNetworkOrder) {
    TIdBuffer B;
    B.Write(TIdBytes{1, 2});
    // With conversion the first byte is the high one: 1 * 256 + 2 = 258. Without it, below, the
    // first byte is the low one: 2 * 256 + 1 = 513.
    EXPECT_EQ(B.ExtractToUInt16(-1, true), 258);
    EXPECT_EQ(B.Size(), 0);
    B.Write(TIdBytes{1, 2});
    EXPECT_EQ(B.ExtractToUInt16(-1, false), 513);

    // The four writes of 4, 2, 1 and 8 bytes are chosen so that network order yields the bytes 1
    // to 15 in sequence.
    B.Write(uint32_t(0x01020304));
    B.Write(uint16_t(0x0506));
    B.Write(uint8_t(7));
    B.Write(uint64_t(0x08090A0B0C0D0E0FULL));
    EXPECT_EQ(Unread(B), Seq(15, 1));
    // Position 4 covers the bytes 5 to 8, which come from three different writes, so values are
    // not tied to the widths they were written with.
    EXPECT_EQ(B.ExtractToUInt32(4, true), 0x05060708u);  // at a position: kept
    EXPECT_EQ(B.Size(), 15);
    EXPECT_EQ(B.ExtractToLongWord(), 0x01020304u);
    EXPECT_EQ(B.ExtractToWord(), 0x0506);
    EXPECT_EQ(B.ExtractToByte(), 7);
    EXPECT_EQ(B.ExtractToUInt64(), 0x08090A0B0C0D0E0FULL);

    // Each 16-bit group goes out high byte first: 0xFE80 becomes FE 80, and the last group ends in
    // 02 at index 15.
    TIdIPv6Address LAddr{0xFE80, 0, 0, 0, 0, 0, 0, 0x0102};
    B.Write(LAddr);
    TIdBytes LWire = Unread(B);
    EXPECT_EQ(LWire.size(), 16u);
    EXPECT_EQ(LWire[0], 0xFE);
    EXPECT_EQ(LWire[1], 0x80);
    EXPECT_EQ(LWire[15], 0x02);
    TIdIPv6Address LBack{};
    B.ExtractToIPv6(-1, LBack);
    EXPECT_EQ(LBack, LAddr);
}

TEST(IdBuffer, WriteAtPositionOverwritesAndGrows) {
    TIdBuffer B;
    B.Write(TIdBytes{9, 9}, 3);  // empty buffer: zeros before the position
    EXPECT_EQ(Unread(B), (TIdBytes{0, 0, 0, 9, 9}));
    // Overwrites indexes 1 and 2 in place rather than inserting, so the size stays 5.
    B.Write(uint16_t(0x0102), 1);
    EXPECT_EQ(Unread(B), (TIdBytes{0, 1, 2, 9, 9}));
    B.Remove(2);
    // Positions count from the first unread byte. After the removal the data are 2, 9, 9, so
    // position 5 leaves indexes 3 and 4 to be zeroed.
    B.Write(TIdBytes{7}, 5);  // past the data: the gap reads as zero
    EXPECT_EQ(Unread(B), (TIdBytes{2, 9, 9, 0, 0, 7}));
}

TEST(IdBuffer, ExtractToBytesAppendOrOverwrite) {
    TIdBuffer B;
    B.Write(Seq(10, 100));
    TIdBytes LArray(10, 0xEE);
    // Without append the bytes go to the front of the array. A longer array keeps its length and
    // tail, while a shorter one, as below, grows to the count.
    B.ExtractToBytes(LArray, 4, false);
    EXPECT_EQ(LArray.size(), 10u);
    EXPECT_EQ(LArray[0], 100);
    EXPECT_EQ(LArray[3], 103);
    EXPECT_EQ(LArray[4], 0xEE);
    TIdBytes LShort{1};
    B.ExtractToBytes(LShort, 3, false);
    EXPECT_EQ(LShort, (TIdBytes{104, 105, 106}));
    TIdBytes LAppend{1};
    B.ExtractToBytes(LAppend, 2, true, 1);  // copied from a position, kept
    EXPECT_EQ(LAppend, (TIdBytes{1, 108, 109}));
    EXPECT_EQ(B.Size(), 3);
}

TEST(IdBuffer, ReadingTooMuchRaisesAndRemovesNothing) {
    TIdBuffer B;
    B.Write(Seq(10));
    TIdBytes L;
    try {
        B.ExtractToBytes(L, 12);
        ADD_FAILURE() << "no exception";
    } catch (const EIdNotEnoughDataInBuffer& E) {
        EXPECT_EQ(E.Message(), "Not enough data in buffer. (12/10)");
    }
    EXPECT_EQ(B.Size(), 10);
    // Position 8 plus 4 bytes would reach 12, past the 10 available; the position counts towards
    // the check.
    EXPECT_THROW(B.ExtractToUInt32(8), EIdNotEnoughDataInBuffer);
    // The null stream shows that the count is checked first: the error is about missing data, not
    // about the destination.
    EXPECT_THROW(B.ExtractToStream(nullptr, 11), EIdNotEnoughDataInBuffer);
    EXPECT_EQ(B.Size(), 10);
}

TEST(IdBuffer, StreamsInAndOut) {
    TMemoryStream S;
    TIdBytes LData = Seq(100);
    S.WriteBuffer(LData.data(), 100);  // position now at the end
    TIdBuffer B;
    B.Write(&S, 0);  // 0 takes the whole stream from its start
    EXPECT_EQ(B.Size(), 100);
    S.SetPosition(90);
    B.Write(&S, -1);  // the rest
    S.SetPosition(0);
    B.Write(&S, 5);  // at most five
    EXPECT_EQ(B.Size(), 115);

    TMemoryStream LOut;
    B.SaveToStream(&LOut);
    EXPECT_EQ(LOut.Size(), 115);
    EXPECT_EQ(B.Size(), 115);

    TMemoryStream LPart;
    // Copies the bytes at 95 to 104, which span the end of the first write and the start of the
    // second.
    B.ExtractToStream(&LPart, 10, 95);  // copied, kept
    EXPECT_EQ(B.Size(), 115);
    B.ExtractToStream(&LPart, 100);  // from the head, removed
    EXPECT_EQ(B.Size(), 15);
    EXPECT_EQ(LPart.Size(), 110);

    TIdBuffer C;
    // The 15 bytes left are 90 to 99 followed by 0 to 4, so the first five are 90 to 94.
    B.ExtractToIdBuffer(&C, 5);
    EXPECT_EQ(Unread(C), Seq(5, 90));
}

TEST(IdBuffer, PeekCapacityAndConstruction) {
    TIdBuffer B;
    try {
        B.PeekByte(0);
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), RSBufferEmpty);
    }
    B.Write(Seq(4));
    EXPECT_EQ(B.PeekByte(3), 3);
    try {
        // Four bytes make 0 to 3 the valid indexes. The message differs from the one for an empty
        // buffer above.
        B.PeekByte(4);
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), RSBufferRangeError);
    }
    try {
        // A capacity below the four unread bytes is refused instead of cutting data off.
        B.SetCapacity(3);
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), RSCapacityTooSmall);
    }
    B.SetCapacity(100);
    EXPECT_EQ(B.Capacity(), 100);
    EXPECT_EQ(Unread(B), Seq(4));

    TIdBuffer LWhole(Seq(6), -1);
    EXPECT_EQ(LWhole.Size(), 6);
    TIdBuffer LPart(Seq(6), 4);
    EXPECT_EQ(LPart.Size(), 4);
    EXPECT_EQ(LPart.Capacity(), 4);
    EXPECT_EQ(Unread(LPart), Seq(4));
}

TEST(IdBuffer, TextUsesTheGivenThenOwnThenDefaultEncoding) {
    TIdBuffer B;
    // The two bytes are one character in UTF-8, and it is the character that gets replaced, hence
    // one question mark and not two.
    B.Write(String("\xC3\xA9"));  // default (ASCII): one "?"
    EXPECT_EQ(B.Size(), 1);
    EXPECT_EQ(B.AsString(), "?");
    B.Clear();
    B.SetEncoding(IdTextEncodingUTF8());
    B.Write(String("\xC3\xA9"));
    EXPECT_EQ(B.Size(), 2);
    EXPECT_EQ(B.AsString(), "\xC3\xA9");
    // The encoding passed here applies to this call alone and stores one byte. The next extract
    // names none and again decodes with the buffer's own UTF-8.
    B.Write(String("\xC3\xA9"), IdTextEncoding8Bit());
    EXPECT_EQ(B.Size(), 3);
    // The count is in stored bytes, not characters: two bytes give one character here, and the
    // single 8-bit byte below gives the same text.
    EXPECT_EQ(B.ExtractToString(2), "\xC3\xA9");
    EXPECT_EQ(B.ExtractToString(1, IdTextEncoding8Bit()), "\xC3\xA9");
}

// Appending and removing in a long run never loses or reorders a byte.
TEST(IdBuffer, LongRunOfAppendsAndRemovalsKeepsOrder) {
    TIdBuffer B;
    uint32_t LNextIn = 0, LNextOut = 0;
    for (int Round = 0; Round < 2000; ++Round) {
        int32_t LAdd = (Round * 37) % 700 + 1;
        TIdBytes L(static_cast<size_t>(LAdd));
        for (auto& V : L) V = uint8_t(LNextIn++);
        B.Write(L);
        // The take may exceed the add or fall short of it, so the buffer sometimes drains and
        // sometimes carries data over: round 17 adds 630 bytes and takes 2.
        int32_t LTake = std::min(B.Size(), (Round * 53) % 900 + 1);
        TIdBytes LOut;
        B.ExtractToBytes(LOut, LTake);
        for (uint8_t V : LOut) ASSERT_EQ(V, uint8_t(LNextOut++));
        // A head equal to the growth factor is still allowed; only a removal that passes it forces
        // compaction.
        ASSERT_LE(B.HeadIndex(), B.GrowthFactor());
    }
}

}  // namespace
}  // namespace qzv
