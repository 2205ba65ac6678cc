/*
 * Finds tagged controls by walking the widget tree level by level, and sizes edits to their hints.
 */
#include "admin/gui/shell/controls.h"

#include <QList>

namespace ruleadm {

QWidget* FindControl(const QWidget* root, int id) {
    if (root == nullptr) return nullptr;
    QList<const QObject*> queue{root};
    while (!queue.isEmpty()) {
        const QObject* object = queue.takeFirst();
        for (QObject* child : object->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            // Layouts and other non-widget children are passed over; root itself is not tested.
            if (widget == nullptr) continue;
            const QVariant value = widget->property(kControlIdProperty);
            // An untagged widget's invalid value would convert to 0 and match id 0.
            if (value.isValid() && value.toInt() == id) return widget;
            queue.append(widget);
        }
    }
    return nullptr;
}

void FitPlaceholder(QLineEdit* edit) {
    const QFontMetrics metrics = edit->fontMetrics();
    // Four average characters are added as room around the text.
    edit->setMinimumWidth(metrics.horizontalAdvance(edit->placeholderText()) +
                          metrics.averageCharWidth() * 4);
}

}  // namespace ruleadm
