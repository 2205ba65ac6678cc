// Entry functions of the decoder fuzz targets. Each returns 0 and aborts on a broken
// invariant; the libFuzzer executables and the corpus replay test call the same functions.
#pragma once

#include <cstddef>
#include <cstdint>

int FuzzSocks5Request(const uint8_t* data, size_t size);
int FuzzSocks5Reply(const uint8_t* data, size_t size);
int FuzzMethodOffer(const uint8_t* data, size_t size);
int FuzzSocks4Request(const uint8_t* data, size_t size);
int FuzzProxyHeader(const uint8_t* data, size_t size);

// libFuzzer's entry, defined in a target's file only when it is built as that fuzzer.
#define SENTRYD_FUZZ_ENTRY(fn)                                                \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        return fn(data, size);                                                \
    }
