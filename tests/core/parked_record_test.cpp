// The compact record of a parked tunnel: what it expands to, byte for byte.
#include "server/core/parked_record.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

using core::ConnectionInfo;
using core::ParkedRecord;

namespace {

std::string BytesOf(const ConnectionInfo& c) {
    return std::string(reinterpret_cast<const char*>(&c), sizeof c);
}

// Every byte of the record comes back, but the candidates (zeroed); the counts are the
// parked ones. Texts are kept up to their last non-zero byte, whatever lies before it: a text
// of 256 non-zero bytes (no NUL) as well as one with bytes after its NUL.
TEST(ParkedRecordTest, ExpandsToTheRecordItParked) {
    std::mt19937 random(7);
    const struct {
        const char* what;
        int fill;  // -1: random bytes everywhere
    } cases[] = {{"zeroed", 0}, {"every byte 0xFF", 0xFF}, {"random bytes", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionInfo conn;
        unsigned char* raw = reinterpret_cast<unsigned char*>(&conn);
        for (size_t i = 0; i < sizeof conn; ++i)
            raw[i] = uint8_t(c.fill < 0 ? random() : unsigned(c.fill));
        if (c.fill < 0) std::strcpy(conn.destHost, "short");  // random bytes after the NUL
        ParkedRecord parked;
        parked.Park(conn);
        parked.bytesIn += 5;
        parked.bytesOut += 7;
        ConnectionInfo out;
        std::memset(&out, 0xAB, sizeof out);
        parked.ExpandInto(&out);
        ConnectionInfo expect = conn;
        std::memset(expect.proxyCandidates, 0, sizeof expect.proxyCandidates);
        expect.bytesIn += 5;
        expect.bytesOut += 7;
        EXPECT_TRUE(BytesOf(out) == BytesOf(expect));
        if (c.fill == 0) {
            // Empty texts take their lengths only.
            EXPECT_LT(parked.Size(), sizeof conn - sizeof conn.proxyCandidates - 2000);
        }
    }
}

}  // namespace
