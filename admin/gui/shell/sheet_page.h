// What the main sheet asks of each of its pages.
#pragma once

#include <QString>
#include <QWidget>

namespace ruleadm {

class CSheetPage : public QWidget {
    Q_OBJECT
  public:
    CSheetPage(QString caption, int helpTopic, QWidget* parent = nullptr);

    QString Caption() const { return caption_; }
    int HelpTopic() const { return helpTopic_; }

    // File New: forget what the page shows.
    virtual void Clear() {}
    // File Open and changes elsewhere: show the document again.
    virtual void Reload() {}

  private:
    QString caption_;
    int helpTopic_;
};

}  // namespace ruleadm
