// The Policy View window: the whole policy as readable sentences, in a window of its own
// beside the main sheet. This build shows the lines the policy file would hold; the sentences
// come with the Policy View proper.
//
// The window keeps the settings' policy x/y, dx/dy and visibility up to date while it moves,
// is resized, shown or hidden, and announces visibility changes so the View > Policy check
// mark can follow.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

#include "admin/gui/settings.h"

namespace document {
class CPolicyDoc;
}

namespace ruleadm {

class CPolicyViewWindow : public QWidget {
    Q_OBJECT
  public:
    CPolicyViewWindow(const document::CPolicyDoc& doc, AdminSettings& settings);

    // Redraws from the document.
    void Refresh();

  signals:
    void VisibilityChanged(bool visible);

  protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    const document::CPolicyDoc& doc_;
    AdminSettings& settings_;
    QPlainTextEdit* text_;
};

}  // namespace ruleadm
