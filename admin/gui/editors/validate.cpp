/*
 * Each function turns the QString into a UTF-8 std::string, asks the document function of the same
 * name and converts the answer back. No rule about the text is decided here.
 */
#include "admin/gui/editors/validate.h"

#include "admin/document/fields.h"
#include "admin/document/policy_entry.h"

namespace ruleadm {

QString NormaliseList(const QString& text) {
    return QString::fromStdString(document::NormaliseList(text.toStdString()));
}

bool IsValidPortField(const QString& text) {
    return document::IsValidPortField(text.toStdString());
}

QChar ForbiddenAliasChar(const QString& name) {
    const char bad = document::ForbiddenAliasChar(name.toStdString());
    // The document answers '\0' for no forbidden character, so '\0' itself cannot be reported.
    return bad == '\0' ? QChar() : QChar(QLatin1Char(bad));
}

bool IsIpv6Address(const QString& text) {
    return document::IsIpv6Address(text.toStdString());
}

bool IsIpv6Network(const QString& text) {
    return document::IsIpv6Network(text.toStdString());
}

QString UnderscoreBlanks(const QString& name) {
    return QString::fromStdString(document::UnderscoreBlanks(name.toStdString()));
}

}  // namespace ruleadm
