// A document loaded from policy text, in a private registry store and runtime directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "admin/document/policy_doc.h"
#include "tests/support/test_support.h"

namespace guitest {

class GuiTest : public ::testing::Test {
  protected:
    GuiTest() {
        doc.SetBuiltInAliasName("Anywhere");
        doc.Reset();
    }

    // Loads `policy` (lines after the header) into the document.
    void LoadPolicy(const std::string& policy) {
        const std::string path = env.WriteFile(
            "policy.conf", std::string(document::CPolicyDoc::kHeaderLine) + "\n" + policy);
        doc.Reset();
        ASSERT_TRUE(doc.Load(path).ok());
        doc.SetModified(false);
    }

    document::CNetworkAlias* Net(const std::string& name) {
        const int index = doc.FindNetworkAlias(name);
        return index < 0 ? nullptr : doc.networkAliases.at(static_cast<size_t>(index)).get();
    }

    testsupport::TempEnvironment env;
    document::CPolicyDoc doc;
};

// The lines of the policy the document would write, without the banner comments.
inline std::vector<std::string> PolicyLines(const document::CPolicyDoc& doc) {
    std::vector<std::string> lines;
    std::string text = doc.ConfigText();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#') lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace guitest
