// The Policy View window: the rules of the document as English sentences (see
// admin/document/policy_view.h) in a read-only rich-text control, headings underlined, the
// entries created or edited since the last redraw in dark red. It is a top-level window of its
// own beside the main sheet; closing or minimising it only hides it.
//
// The window keeps the settings' policy x/y, dx/dy and visibility up to date while it moves,
// is resized, shown or hidden, and announces visibility changes so that the View > Policy
// check mark can follow. Single-thread (GUI thread).
#pragma once

#include <QMainWindow>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextEdit>

#include "admin/gui/shell/settings.h"

namespace document {
class CPolicyDoc;
}

namespace ruleadm {

// Command ids of the window's menu (menu 165).
enum PolicyViewCommand : int {
    kCmdClosePolicyWindow = 57602,
    kCmdCopy = 57634,
    kCmdSelectAll = 32784,
    kCmdAdministrationTool = 32782,
};

class CPolicyViewWindow : public QMainWindow {
    Q_OBJECT
  public:
    // Placed and sized from the settings (a default size when none is stored); not shown.
    CPolicyViewWindow(document::CPolicyDoc& doc, AdminSettings& settings);

    // Rebuilds the whole text from the document, visible or not, and marks every entry shown.
    void Refresh();
    // Shows (normal) or hides the window.
    void ShowView(bool visible);
    // File > Close Policy Window, Close and Minimise: hides a shown window, shows a hidden one.
    void Toggle();

    QTextEdit* Text() const { return text_; }
    QAction* Action(int commandId) const;

    // The formats the text is drawn with.
    const QTextCharFormat& NormalFormat() const { return normal_; }
    const QTextCharFormat& ChangedFormat() const { return changed_; }
    const QTextCharFormat& HeadingFormat() const { return heading_; }

  signals:
    void VisibilityChanged(bool visible);
    // The main administration window should come to the top.
    void AdministrationToolRequested();

  protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void BuildMenu();
    void ComputeFormats();

    document::CPolicyDoc& doc_;
    AdminSettings& settings_;
    QTextEdit* text_;
    QTextBlockFormat headingBlock_, bodyBlock_;
    QTextCharFormat heading_, normal_, changed_;
};

}  // namespace ruleadm
