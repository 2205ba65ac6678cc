// ruleadm-cli: the administration document without the GUI, for administrators and scripts.
//
//   ruleadm-cli rewrite IN [OUT]   load IN and save it (to OUT, else over IN) as Save As would
//   ruleadm-cli show IN            list every entry by kind with its fields
//   ruleadm-cli view IN            the Policy View's sentences, as plain text (a sentence of an
//                                  entry not yet shown would start with "* "; a file just read
//                                  has none)
//
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <cstdio>
#include <string>

#include "admin/document/describe.h"
#include "admin/document/policy_doc.h"
#include "admin/document/policy_view.h"

namespace {

constexpr const char* kBuiltInAlias = "Anywhere";

int Usage() {
    std::fputs(
        "usage: ruleadm-cli rewrite IN [OUT]\n"
        "       ruleadm-cli show IN\n"
        "       ruleadm-cli view IN\n",
        stderr);
    return 1;
}

bool Open(document::CPolicyDoc& doc, const std::string& path) {
    doc.SetBuiltInAliasName(kBuiltInAlias);
    doc.Reset();
    document::FileResult r = doc.Load(path);
    if (!r.ok()) {
        std::fprintf(stderr, "ruleadm-cli: %s\n", r.message.c_str());
        return false;
    }
    if (r.oldFormat)
        std::fprintf(stderr,
                     "ruleadm-cli: %s: This is apparently a version 2.6 or older format config "
                     "file.\n",
                     path.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    std::string command = argv[1];
    std::string in = argv[2];
    document::CPolicyDoc doc;

    if (command == "rewrite" && argc <= 4) {
        if (!Open(doc, in)) return 1;
        std::string out = argc == 4 ? argv[3] : in;
        document::FileResult r = doc.Save(out);
        if (!r.ok()) {
            std::fprintf(stderr, "ruleadm-cli: %s\n", r.message.c_str());
            return 1;
        }
        return 0;
    }
    if (command == "show" && argc == 3) {
        if (!Open(doc, in)) return 1;
        std::fputs(document::DescribeDocument(doc).c_str(), stdout);
        return 0;
    }
    if (command == "view" && argc == 3) {
        if (!Open(doc, in)) return 1;
        std::fputs(document::PolicyViewText(doc).c_str(), stdout);
        return 0;
    }
    return Usage();
}
