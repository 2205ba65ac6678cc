// Normalising and checking what the editors let the user type, so that every line the tool
// writes means to the server what the dialog showed.
#pragma once

#include <QString>

namespace ruleadm {

// Port fields and command lists: every "," becomes a blank, blanks at both ends go,
// and each run of blanks becomes one ",". "80, 443 ," gives "80,443".
QString NormaliseList(const QString& text);

// A port field the server reads as written: empty or "-" (any port), one port number up to
// 65535, one service name, or one range "[low,high]" where either bracket may be a
// parenthesis (exclusive bound). Lists such as "80,443" are refused: the server would read
// only their first port. `text` is the normalised field.
bool IsValidPortField(const QString& text);

// The first character of `name` that an alias name must not hold (":", "%", "," or "#":
// member lists, time lists and the name encoding would misread it), or a null QChar.
QChar ForbiddenAliasChar(const QString& name);

// Blanks typed in a new alias name become underscores.
QString UnderscoreBlanks(QString name);

}  // namespace ruleadm
