// The editors' field checks over QString: each asks the document's grammar
// (admin/document/fields.h, policy_entry.h), which owns what may go into the file.
#pragma once

#include <QString>

namespace ruleadm {

// document::NormaliseList: "80, 443 ," gives "80,443".
QString NormaliseList(const QString& text);

// document::IsValidPortField, on the normalised field.
bool IsValidPortField(const QString& text);

// document::ForbiddenAliasChar, or a null QChar.
QChar ForbiddenAliasChar(const QString& name);

// document::IsIpv6Address: an IPv6 address in its standard text form.
bool IsIpv6Address(const QString& text);
// document::IsIpv6Network: "2001:db8::/32", "2001:db8::/ffff:ffff::".
bool IsIpv6Network(const QString& text);

// document::UnderscoreBlanks: blanks typed in a new alias name become underscores.
QString UnderscoreBlanks(const QString& name);

}  // namespace ruleadm
