// The About box (dialog 100) and the hot-link label it uses for its web and mail addresses.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QString>

namespace ruleadm {

// Deployment settings of the About box.
inline constexpr const char* kAboutWebAddress = "https://www.quorvane.example/";
inline constexpr const char* kAboutMailAddress = "support@quorvane.example";
inline constexpr const char* kAboutVersion = "Version 2.71";

// A label that opens its link target (its own text when the target is empty) on a click:
// blue and underlined until visited, purple afterwards; a failure to open beeps.
class CHotLink : public QLabel {
    Q_OBJECT
  public:
    explicit CHotLink(const QString& text, QWidget* parent = nullptr);
    void SetTarget(const QString& target) { target_ = target; }
    QString Target() const { return target_.isEmpty() ? text() : target_; }
    bool Visited() const { return visited_; }

    // Opens the target as a click does; returns whether the desktop accepted it.
    bool Follow();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void UpdateLook();
    QString target_;
    bool visited_ = false;
};

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace ruleadm
