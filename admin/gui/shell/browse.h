// The browse routine shared by every "browse" button, and the file dialogs of the File menu.
#pragma once

#include <QFileDialog>
#include <QString>

#include "admin/gui/shell/strings.h"

namespace ruleadm {

// Turns a filter in the string-table form "Text (*.a)|*.a|All Files (*.*)|*.*||" into Qt's
// name filters ("Text (*.a)", "All Files (*)").
QStringList ConvertFilter(const QString& filter);

// Shows an open-file dialog titled with string `titleId` (str::kNoString: no title) and filtered by
// string `filterId`, starting at `*text`. On OK replaces `*text` with the full chosen path and
// returns true. With `mustExist` only an existing file in an existing directory can be chosen.
bool Browse(QWidget* parent, str::Id titleId, str::Id filterId, const QString& defaultExtension,
            QString* text, bool mustExist);

// A non-native file dialog (so it looks the same everywhere and tests can drive it), named
// "fileDialog".
QFileDialog* MakeFileDialog(QWidget* parent, const QString& title, str::Id filterId,
                            const QString& defaultExtension, const QString& initial);

}  // namespace ruleadm
