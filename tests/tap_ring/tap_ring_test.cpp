// The daemon's ring reader on an in-memory mapping: recognition, refusals,
// frame and slot arithmetic, the reader position.
#include "bridge/tap_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A zeroed mapping with a header at the offsets tap_ring reads: magic at 0, channels 4, rate 8,
// frame_bytes 12, write position 16, reader position 24, data size 32, data from 64.
struct mem_ring {
    std::vector<uint8_t> map = std::vector<uint8_t>(TAP_RING_MAP_BYTES, 0);
    mem_ring(uint32_t channels = 8, uint32_t frame_bytes = 16, uint32_t data_size = 1048576)
    {
        // The magic is stored as these bytes in this order, independent of host byte order.
        const uint8_t magic[4] = {0x31, 0x4D, 0x44, 0x54};
        memcpy(map.data(), magic, 4);
        put32(4, channels);
        put32(8, 48000);
        put32(12, frame_bytes);
        put32(32, data_size);
    }
    // Fields are copied in host byte order.
    void put32(size_t off, uint32_t v) { memcpy(map.data() + off, &v, 4); }
    void put64(size_t off, uint64_t v) { memcpy(map.data() + off, &v, 8); }
    uint64_t get64(size_t off) const
    {
        uint64_t v;
        memcpy(&v, map.data() + off, 8);
        return v;
    }
    void sample(uint64_t slot, uint32_t frame_bytes, int c, int16_t v)
    {
        // Sample c of a slot sits at 64 + slot * frame_bytes + 2 * c; there is no bounds check, so
        // slot must be below the ring's frame count.
        memcpy(map.data() + 64 + slot * frame_bytes + 2 * c, &v, 2);
    }
};

TEST(TapRing, MagicIsTheBytes31_4D_44_54)
{
    mem_ring good;
    tap_ring ring;
    EXPECT_EQ(tap_ring_attach(&ring, good.map.data()), TAP_RING_OK);

    mem_ring reversed;
    const uint8_t letters[4] = {0x54, 0x44, 0x4D, 0x31};  // "TDM1" in reading order
    memcpy(reversed.map.data(), letters, 4);
    // The same four bytes in the opposite order are refused, so the magic must match as stored.
    EXPECT_EQ(tap_ring_attach(&ring, reversed.map.data()), TAP_RING_ERR_MAGIC);
}

TEST(TapRing, HeadersThatWouldAddressOutsideTheMappingAreRefused)
{
    // Each row builds a mapping with that geometry, and attach must accept or refuse it exactly as
    // given.
    const struct {
        uint32_t channels, frame_bytes, data_size;
        int expected;
    } cases[] = {
        {8, 16, 1048576, TAP_RING_OK},
        {8, 0, 1048576, TAP_RING_ERR_HEADER},        // division by zero
        {8, 15, 1048576, TAP_RING_ERR_HEADER},       // frame shorter than its samples
        {8, 16, 0, TAP_RING_ERR_HEADER},             // no data area
        {8, 16, 1048577, TAP_RING_ERR_HEADER},       // beyond the mapping
        {8, 16, 15, TAP_RING_ERR_HEADER},            // not even one frame
        {8, 16, 16, TAP_RING_OK},                    // one frame is unusual but safe
        {0x80000000u, 16, 1048576, TAP_RING_ERR_HEADER},  // 2 x channels overflows 32 bits
        {2, 4, 1048576, TAP_RING_OK},
        {3, 100, 1000, TAP_RING_OK},                 // padded frames, partial last frame
        {0, 4, 1048576, TAP_RING_OK},                // no channels: safe, media check refuses later
    };
    for (const auto& c : cases) {
        mem_ring m(c.channels, c.frame_bytes, c.data_size);
        tap_ring ring;
        EXPECT_EQ(tap_ring_attach(&ring, m.map.data()), c.expected)
            << c.channels << " ch, fb " << c.frame_bytes << ", size " << c.data_size;
    }
}

TEST(TapRing, FrameNumbersMapToSlotsIncludingNegativeOnes)
{
    mem_ring m;
    tap_ring ring;
    ASSERT_EQ(tap_ring_attach(&ring, m.map.data()), TAP_RING_OK);
    // 1048576 data bytes / 16 bytes per frame = 65536 slots.
    ASSERT_EQ(ring.ring_frames, 65536u);
    // Frames wrap modulo 65536, negative ones included: -1 is slot 65535, -15 is 65521, -65537 is
    // 65535 and 2^40 + 7 is 7.
    const struct {
        int64_t frame;
        uint64_t slot;
    } cases[] = {{0, 0}, {65535, 65535}, {65536, 0}, {-1, 65535}, {-15, 65521},
                 {-65536, 0}, {-65537, 65535}, {(int64_t)1 << 40, 0}, {((int64_t)1 << 40) + 7, 7}};
    for (const auto& c : cases) {
        // The value depends on the slot and channel 4 holds its negative, so a wrong slot or a
        // swapped channel reads a different number; 1000 + slot % 20000 stays within int16.
        int16_t v = (int16_t)(1000 + c.slot % 20000);
        m.sample(c.slot, 16, 3, v);
        m.sample(c.slot, 16, 4, (int16_t)-v);
        EXPECT_EQ(tap_ring_sample(&ring, c.frame, 3), v) << c.frame;
        EXPECT_EQ(tap_ring_sample(&ring, c.frame, 4), -v) << c.frame;
    }
}

TEST(TapRing, PartialLastFrameIsNeverAddressed)
{
    // 1000 bytes of 100-byte frames hold 10 frames; frame 10 is slot 0 again.
    mem_ring m(3, 100, 1000);
    tap_ring ring;
    ASSERT_EQ(tap_ring_attach(&ring, m.map.data()), TAP_RING_OK);
    EXPECT_EQ(ring.ring_frames, 10u);
    m.sample(0, 100, 2, -32768);
    EXPECT_EQ(tap_ring_sample(&ring, 10, 2), -32768);
    // -10 wraps to slot 0 as well, since 10 whole frames fit.
    EXPECT_EQ(tap_ring_sample(&ring, -10, 2), -32768);
}

TEST(TapRing, WritePositionCountsWholeFramesOnly)
{
    mem_ring m;
    tap_ring ring;
    ASSERT_EQ(tap_ring_attach(&ring, m.map.data()), TAP_RING_OK);
    m.put64(16, 100);  // six frames and four bytes of the seventh
    EXPECT_EQ(tap_ring_write_frames(&ring), 6u);
    m.put64(16, 112);
    EXPECT_EQ(tap_ring_write_frames(&ring), 7u);
    m.put64(16, (uint64_t)1 << 40);
    // 2^40 / 16 = 2^36, which needs the 64-bit write position.
    EXPECT_EQ(tap_ring_write_frames(&ring), ((uint64_t)1 << 40) / 16);
}

TEST(TapRing, ReaderPositionTouchesOnlyItsOwnField)
{
    mem_ring m;
    // Bytes 40 to 63 get a pattern, so a stray write there would change one of them.
    memset(m.map.data() + 40, 0xA5, 24);
    std::vector<uint8_t> before(m.map.begin(), m.map.begin() + 64);
    tap_ring ring;
    ASSERT_EQ(tap_ring_attach(&ring, m.map.data()), TAP_RING_OK);
    tap_ring_set_reader_pos(&ring, 0x0123456789abcdefull);
    EXPECT_EQ(m.get64(24), 0x0123456789abcdefull);
    for (size_t i = 0; i < 64; i++) {
        // Only bytes 24 to 31, the reader position, may differ from the copy.
        if (i < 24 || i >= 32) {
            EXPECT_EQ(m.map[i], before[i]) << "header byte " << i;
        }
    }
}

}  // namespace
