// The tool's string table, looked up by the names resources/strings.txt gives its ids.
//
// The build compiles the table into the program and generates the names as the enumerators
// of `str::Id`, so a call reads LoadStr(str::kUntitled) and a bare number does not compile.
// Single-thread (GUI thread).
#pragma once

#include <QString>
#include <QStringList>

#include "resources/string_ids.h"

namespace ruleadm {

// The text of string `id`; an unknown id gives an empty string (and a warning on stderr once).
QString LoadStr(str::Id id);

// printf-style filling of a string from the table: every "%s", "%d" or "%u" takes the next
// argument in order, "%%" is a percent sign. Missing arguments leave the sequence empty.
QString FormatStr(str::Id id, const QStringList& args);
QString FormatText(const QString& format, const QStringList& args);

// The string with its "&" mnemonic markers removed ("&Add..." -> "Add...").
QString StripMnemonic(const QString& text);

}  // namespace ruleadm
