// Message boxes with texts from the string table. Every user-visible refusal, question and
// failure goes through here, modal, with the buttons the design names (OK unless stated).
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include "admin/gui/shell/strings.h"

namespace ruleadm {

// Shows `text` in a modal box owned by `parent` and returns the button chosen. The box's
// objectName is "message" so tests can find and answer it.
QMessageBox::StandardButton ShowMessage(QWidget* parent, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::Icon icon = QMessageBox::Warning);

// Shorthands for a string id, optionally formatted with arguments.
QMessageBox::StandardButton ShowStr(QWidget* parent, str::Id id, const QStringList& args = {},
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// The Yes/No/Cancel question of str::kAskSaveChanges asked when the document has unsaved changes.
QMessageBox::StandardButton AskSaveChanges(QWidget* parent);

}  // namespace ruleadm
