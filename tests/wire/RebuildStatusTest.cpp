// The 29-byte status record as the client reads it.
#include "wire/RebuildStatus.h"

#include <gtest/gtest.h>

namespace wire {

// Fills a record with sample values, encodes it and checks single bytes at fixed offsets, then
// decodes the same bytes and compares most of the fields again.
TEST(RebuildStatus, EncodesPackedLittleEndianAtTheClientsOffsets) {
    RebuildStatus status;
    status.rowsTotal = 0x01020304;
    status.rowsDone = -2;
    status.elapsedMs = 7;
    status.phase = 2;
    status.resultCode = 8712;
    status.percentDone = 57;
    status.taskKind = 2;
    status.finished = 1;
    const auto bytes = status.encode();
    // ASSERT ends the test here on a wrong size, before the indexes below could run past the end.
    ASSERT_EQ(bytes.size(), 29u);
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[3], 0x01);
    EXPECT_EQ(bytes[4], 0xfe);
    EXPECT_EQ(bytes[7], 0xff);
    // 8712 is 0x2208, so 0x08 stands at offset 16 and 0x22 at 17.
    EXPECT_EQ(bytes[16], 8712 & 0xff);
    EXPECT_EQ(bytes[17], 8712 >> 8);
    EXPECT_EQ(bytes[20], 57);
    EXPECT_EQ(bytes[24], 2);
    EXPECT_EQ(bytes[28], 1);
    const auto back = RebuildStatus::decode(bytes.data());
    EXPECT_EQ(back.rowsTotal, status.rowsTotal);
    EXPECT_EQ(back.rowsDone, -2);
    EXPECT_EQ(back.resultCode, 8712);
    EXPECT_EQ(back.percentDone, 57);
    EXPECT_EQ(back.finished, 1);
}

} // namespace wire
