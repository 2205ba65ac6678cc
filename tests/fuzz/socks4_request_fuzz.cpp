// Version-4 requests: the user id stays within its field and its limit, and the request ends
// exactly at its NUL or at the limit.
#include <cstdlib>
#include <cstring>

#include "server/core/socks_codec.h"
#include "tests/fuzz/fuzz_entries.h"

int FuzzSocks4Request(const uint8_t* data, size_t size) {
    socks::Socks4Message m;
    size_t used = 0;
    socks::Decode d = socks::DecodeSocks4Request(data, size, &m, &used);
    if (d == socks::Decode::kMalformed) abort();
    if (d == socks::Decode::kNeedMore) return 0;
    if (used > size || m.userIdBytes > socks::kV4UserIdLimit) abort();
    if (strnlen(m.userId, sizeof m.userId) >= sizeof m.userId) abort();
    if (m.userIdTerminated) {
        if (data[used - 1] != 0 || used != socks::kV4HeaderSize + m.userIdBytes + 1) abort();
        if (std::memchr(data + socks::kV4HeaderSize, 0, m.userIdBytes) != nullptr) abort();
    } else if (used != socks::kV4HeaderSize + socks::kV4UserIdLimit) {
        abort();
    }
    return 0;
}

#ifdef SENTRYD_FUZZER_MAIN
SENTRYD_FUZZ_ENTRY(FuzzSocks4Request)
#endif
