/*
 * Renders the document's policy as formatted text in a top-level window and mirrors the window's
 * place, size and visibility into the settings. The constructor prepares menu, formats and
 * geometry but leaves the text empty until Refresh is called. Refresh turns each rendered section
 * into paragraphs and then marks the entries as shown, so the colour for changes lasts for one
 * rebuild. Toggle, Close and Minimise all end in an ordinary show or hide, and the show and hide
 * handlers are the one place that records visibility and emits VisibilityChanged.
 */
#include "admin/gui/pages/policy_view_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QTextCursor>
#include <QTimer>

#include "admin/document/policy_doc.h"
#include "admin/document/policy_view.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

namespace {
constexpr int kDefaultWidth = 560;
constexpr int kDefaultHeight = 420;
constexpr int kTextControlId = 1;

// Indents are given in twips scaled by the screen's resolution (300 and 200 at 72 DPI);
// the text control measures in pixels.
double IndentPixels(int base, double dpi) {
    const double twips = base * dpi / 72.0;
    return twips / 1440.0 * dpi;
}
}  // namespace

// Both references are kept, so the document and the settings must outlive the window. The text
// control is created before BuildMenu, which connects actions to it.
CPolicyViewWindow::CPolicyViewWindow(document::CPolicyDoc& doc, AdminSettings& settings)
    : QMainWindow(nullptr), doc_(doc), settings_(settings) {
    setObjectName(QStringLiteral("policyView"));
    setWindowTitle(LoadStr(str::kTitlePolicyView));
    text_ = Tag(new QTextEdit(this), kTextControlId, "text");
    text_->setReadOnly(true);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    setCentralWidget(text_);
    BuildMenu();
    ComputeFormats();
    resize(settings_.policyDx != kUseDefault ? settings_.policyDx : kDefaultWidth,
           settings_.policyDy != kUseDefault ? settings_.policyDy : kDefaultHeight);
    // The x value decides for both coordinates; without a stored one the window system places the
    // window. Moving and resizing here does not write back to the settings, because the handlers
    // ignore a window that is not visible.
    if (settings_.policyX != kUseDefault) move(settings_.policyX, settings_.policyY);
}

void CPolicyViewWindow::BuildMenu() {
    auto add = [this](QMenu* menu, const QString& text, int id) {
        QAction* action = menu->addAction(text);
        action->setProperty("commandId", id);
        // This name is the key by which Action finds the command again, so the two patterns must
        // stay the same.
        action->setObjectName(QStringLiteral("command_%1").arg(id));
        return action;
    };
    QMenu* file = menuBar()->addMenu(tr("&File"));
    connect(add(file, tr("&Close Policy Window"), kCmdClosePolicyWindow), &QAction::triggered, this,
            &CPolicyViewWindow::Toggle);
    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    QAction* copy = add(edit, tr("&Copy"), kCmdCopy);
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, text_, &QTextEdit::copy);
    QAction* all = add(edit, tr("Select &All"), kCmdSelectAll);
    all->setShortcut(QKeySequence::SelectAll);
    connect(all, &QAction::triggered, text_, &QTextEdit::selectAll);
    QMenu* view = menuBar()->addMenu(tr("&View"));
    connect(add(view, tr("&Administration Tool"), kCmdAdministrationTool), &QAction::triggered,
            this, &CPolicyViewWindow::AdministrationToolRequested);
}

// Searches the menus below the window as well and returns null for an id that no action has.
QAction* CPolicyViewWindow::Action(int commandId) const {
    return findChild<QAction*>(QStringLiteral("command_%1").arg(commandId));
}

void CPolicyViewWindow::ComputeFormats() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // 96 is the fallback when there is no screen to ask.
    const double dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96.0;
    const double left = IndentPixels(300, dpi);
    headingBlock_.setAlignment(Qt::AlignLeft);
    headingBlock_.setLeftMargin(0);
    headingBlock_.setRightMargin(0);
    headingBlock_.setTextIndent(0);
    // The lines after the first of a paragraph sit a further half indent to the right.
    bodyBlock_.setAlignment(Qt::AlignLeft);
    bodyBlock_.setLeftMargin(left * 1.5);
    // The negative indent pulls the first line back. At 96 DPI the margin is 40 pixels and the
    // indent about -13.3, so first lines start at about 26.7 and the following ones at 40.
    bodyBlock_.setTextIndent(-left / 2);
    bodyBlock_.setRightMargin(IndentPixels(200, dpi));

    heading_.setFontFamilies({QStringLiteral("Arial")});
    heading_.setFontPointSize(14);
    heading_.setFontUnderline(true);
    normal_.setFontFamilies({QStringLiteral("Times New Roman")});
    normal_.setFontPointSize(12);
    changed_ = normal_;
    changed_.setForeground(QColor(192, 0, 0));
}

void CPolicyViewWindow::Refresh() {
    // One repaint per rebuild.
    text_->setUpdatesEnabled(false);
    text_->clear();
    QTextCursor cursor(text_->document());
    bool first = true;
    auto paragraph = [&](const QTextBlockFormat& block, const QTextCharFormat& chars,
                         const QString& text) {
        // A cleared document still contains one empty block. The first paragraph takes it over;
        // inserting a block instead would leave a blank line at the top.
        if (first)
            cursor.setBlockFormat(block);
        else
            cursor.insertBlock(block);
        first = false;
        // Inserting an empty string adds no characters, so a blank paragraph gets its font, and
        // with it its height, from the block's own format.
        cursor.setBlockCharFormat(chars);
        cursor.insertText(text, chars);
    };
    for (const document::PolicyViewSection& section : document::RenderPolicyView(doc_)) {
        QString heading = QString::fromStdString(section.heading);
        // A leading line break asks for a blank line above the heading: "\nAccess\n" becomes an
        // empty paragraph followed by "Access".
        if (heading.startsWith(QLatin1Char('\n'))) {
            paragraph(headingBlock_, normal_, QString());
            heading.remove(0, 1);
        }
        heading.chop(1);  // its line end
        paragraph(headingBlock_, heading_, heading);
        for (const document::PolicyViewSentence& sentence : section.sentences) {
            QString text = QString::fromStdString(sentence.text);
            text.chop(1);
            paragraph(bodyBlock_, sentence.changed ? changed_ : normal_, text);
        }
    }
    // Has to follow the loop, since the sentences' changed flags choose the colour there. The next
    // rebuild then draws the same entries in the normal format.
    document::MarkPolicyViewShown(doc_);
    text_->moveCursor(QTextCursor::Start);
    text_->setUpdatesEnabled(true);
    text_->viewport()->update();
}

void CPolicyViewWindow::ShowView(bool visible) {
    if (visible) {
        showNormal();
        raise();
    } else {
        hide();
    }
}

void CPolicyViewWindow::Toggle() {
    const bool visible = !isVisible();
    ShowView(visible);
    // Sent after ShowView, which raises this window, so that the administration window can come to
    // the top last.
    if (visible) emit AdministrationToolRequested();
}

void CPolicyViewWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // A minimised or hidden window does not have the position to return to, so the stored one is
    // left as it is.
    if (isVisible() && !isMinimized()) {
        settings_.policyX = x();
        settings_.policyY = y();
    }
}

void CPolicyViewWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // A maximised window keeps the size to restore to.
    if (isVisible() && !isMinimized() && !isMaximized()) {
        settings_.policyDx = width();
        settings_.policyDy = height();
    }
}

void CPolicyViewWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    settings_.policyVisible = 1;
    emit VisibilityChanged(true);
}

void CPolicyViewWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // Minimising is turned into a hide of the program's own, which comes through here again and is
    // then recorded.
    if (event->spontaneous()) return;  // minimised by the window system, handled below
    settings_.policyVisible = 0;
    emit VisibilityChanged(false);
}

void CPolicyViewWindow::closeEvent(QCloseEvent* event) {
    // The user's Close hides the window, which lives until the program ends; a close by the
    // program (at exit) just hides it too.
    event->ignore();
    hide();
}

void CPolicyViewWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        // Minimising hides the window instead; its restored state comes back when shown.
        QTimer::singleShot(0, this, [this] {
            // Waits until the current state change has been handled. The minimised flag is removed
            // before hiding, so a later show does not bring the window up minimised; a maximised
            // flag stays. Passing this as context drops the call if the window is destroyed first.
            setWindowState(windowState() & ~Qt::WindowMinimized);
            hide();
        });
    }
}

}  // namespace ruleadm
