// A plain-text listing of a document: every entry by kind with its fields, one entry a line.
// Used by `ruleadm-cli show`; the format is for people and scripts that grep it, not a file
// format.
#pragma once

#include <string>

#include "admin/document/policy_doc.h"

namespace document {

std::string DescribeDocument(const CPolicyDoc& doc);

}  // namespace document
