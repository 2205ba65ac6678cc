// The Policy View's sentences: the rules of a document as English text, one sentence a line,
// in four sections (authentication, access control, filters, proxy chains), each present only
// when its list is not empty. A pure function of the document, shared by the Policy View
// window and `ruleadm-cli view`.
//
// Routes, modules, variables, the time-out and the aliases themselves are not shown; rules
// name aliases by name, never by pattern.
#pragma once

#include <string>
#include <vector>

#include "admin/document/policy_doc.h"

namespace document {

struct PolicyViewSentence {
    std::string text;      // ends in "\n"
    bool changed = false;  // the entry was created or edited and not yet shown
};

struct PolicyViewSection {
    std::string heading;  // "Authentication\n", then "\nAccess Control\n" and so on
    std::vector<PolicyViewSentence> sentences;
};

// The sections in order; empty lists give no section. Leaves the changed flags alone.
std::vector<PolicyViewSection> RenderPolicyView(const CPolicyDoc& doc);

// Marks every entry the view shows as shown (its changed flag becomes false). The window calls
// it after every redraw, visible or not, so an entry is highlighted exactly once.
void MarkPolicyViewShown(CPolicyDoc& doc);

// The whole view as plain text: headings and sentences as the window shows them. With
// `markChanged`, a changed entry's sentence starts with "* ".
std::string PolicyViewText(const CPolicyDoc& doc, bool markChanged = true);

// One sentence per entry, as the sections hold them.
std::string AuthRuleSentence(const CPolicyDoc& doc, const CAuthRule& rule);
std::string AccessRuleSentence(const CPolicyDoc& doc, const CAccessRule& rule);
std::string FilterRuleSentence(const CPolicyDoc& doc, const CFilterRule& rule);
std::string ProxyChainSentence(const CPolicyDoc& doc, const CProxyChain& chain);

}  // namespace document
