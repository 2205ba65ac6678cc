// The help window: HTML help pages compiled into the program from resources/help/, one page
// per topic number ("topic_14.html"). Pages and dialogs open their topic on F1.
#pragma once

#include <QTextBrowser>
#include <QWidget>

namespace ruleadm {

class CHelpWindow : public QWidget {
    Q_OBJECT
  public:
    // The one help window of the process, created on first use.
    static CHelpWindow* Instance();

    // Shows `topic`, falling back to the overview (40) when the topic has no page.
    void ShowTopic(int topic);
    int CurrentTopic() const { return topic_; }

    // Closes the window (the sheet does this when it is destroyed).
    static void Quit();

  private:
    CHelpWindow();
    QTextBrowser* browser_;
    int topic_ = 0;
};

// The resource URL of a topic's page.
QString HelpPageUrl(int topic);

// Installs F1 on `widget` (and its children) to open `topic`.
void InstallHelp(QWidget* widget, int topic);

}  // namespace ruleadm
