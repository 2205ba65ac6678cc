// Control ids: every page and dialog handles its controls by the numeric id the design gives.
// Each widget carries its id as the dynamic property "controlId" and an objectName made of a
// readable name and the id ("list_1035"), so tests and tools can find a control by id.
#pragma once

#include <QLineEdit>
#include <QWidget>

namespace ruleadm {

namespace ctl {
// The ids every dialog gives its OK and Cancel buttons. Each folder names its own controls'
// ids in its control_ids.h, in this namespace.
enum CommonControl : int { kOk = 1, kCancel = 2 };
}  // namespace ctl

inline constexpr const char* kControlIdProperty = "controlId";

// Tags `widget` with `id` and returns it, so creation and tagging read as one expression.
template <class W>
W* Tag(W* widget, int id, const char* name) {
    widget->setProperty(kControlIdProperty, id);
    widget->setObjectName(QStringLiteral("%1_%2").arg(QLatin1String(name)).arg(id));
    return widget;
}

// The first descendant of `root` tagged with `id` (breadth first), or null.
QWidget* FindControl(const QWidget* root, int id);

template <class W>
W* FindControlAs(const QWidget* root, int id) {
    return qobject_cast<W*>(FindControl(root, id));
}

// Gives the edit a minimum width that shows its whole placeholder text (the hint of what to
// type), which a narrow dialog would otherwise clip.
void FitPlaceholder(QLineEdit* edit);

}  // namespace ruleadm
