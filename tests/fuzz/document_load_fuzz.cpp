// The administration document's reading of a policy file (CPolicyDoc::Load), over any bytes.
// What it reads is written back by ConfigText; reading that text again must give the same
// text, so that opening and saving a file twice loses nothing the first save kept.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/document/policy_doc.h"

namespace {

// The document reads the registry when it resets: give it an empty private store.
document::CPolicyDoc& Document() {
    static document::CPolicyDoc* doc = [] {
        if (getenv("SENTRYD_REGISTRY") == nullptr) {
            static char dir[] = "/tmp/sentryd-docfuzz-XXXXXX";
            if (mkdtemp(dir) == nullptr) abort();
            setenv("SENTRYD_REGISTRY", dir, 1);
            atexit([] { rmdir(dir); });
        }
        auto* d = new document::CPolicyDoc();
        d->SetBuiltInAliasName("Anywhere");
        return d;
    }();
    return *doc;
}

std::string LoadText(const char* data, size_t size) {
    document::CPolicyDoc& doc = Document();
    doc.Reset();
    int fd = memfd_create("policy", MFD_CLOEXEC);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += size_t(n);
    }
    document::FileResult r = doc.Load("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    if (!r.ok()) abort();
    return doc.ConfigText();
}

}  // namespace

int FuzzDocumentLoad(const uint8_t* data, size_t size) {
    std::string first = LoadText(reinterpret_cast<const char*>(data), size);
    std::string second = LoadText(first.data(), first.size());
    if (first != second) {
        fprintf(stderr, "--- first save\n%s--- second save\n%s", first.c_str(), second.c_str());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzDocumentLoad(data, size);
}
