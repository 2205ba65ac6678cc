// Version-5 requests (address types 1, 3 and 4): the decoder never reads past its input,
// agrees with the length rule, and what it decodes encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "server/core/socks_codec.h"
#include "tests/fuzz/fuzz_entries.h"

int FuzzSocks5Request(const uint8_t* data, size_t size) {
    socks::Socks5Message m;
    size_t used = 0;
    socks::Decode d = socks::DecodeSocks5(data, size, &m, &used);
    size_t total = 0;
    socks::Decode l = socks::Socks5Length(data, size, &total);
    if (d == socks::Decode::kOk) {
        if (l != socks::Decode::kOk || used != total || used > size) abort();
        bool nameHasNul = m.address.IsName() && std::memchr(data + 5, 0, data[4]) != nullptr;
        socks::WireBuffer out;
        if (!socks::EncodeSocks5(&out, m.code, m.flags, m.address)) abort();
        // A v4-mapped IPv6 address (type 4) is the IPv4 host: it comes back as type 1 with
        // the same four bytes and port.
        bool mapped = data[3] == socks::kAtypInet6 && m.address.IsInet();
        if (mapped && (out.length != 10 || out.data[3] != socks::kAtypInet ||
                       std::memcmp(out.data + 4, data + 16, 6) != 0))
            abort();
        if (!nameHasNul && !mapped &&
            (out.length != used || std::memcmp(out.data + 1, data + 1, used - 1)))
            abort();
    } else if (d == socks::Decode::kNeedMore) {
        if (l == socks::Decode::kMalformed || (l == socks::Decode::kOk && total <= size)) abort();
    } else if (l != socks::Decode::kMalformed) {
        abort();
    }
    return 0;
}

#ifdef SENTRYD_FUZZER_MAIN
SENTRYD_FUZZ_ENTRY(FuzzSocks5Request)
#endif
