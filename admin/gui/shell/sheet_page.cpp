#include "admin/gui/shell/sheet_page.h"

namespace ruleadm {

CSheetPage::CSheetPage(QString caption, int helpTopic, QWidget* parent)
    : QWidget(parent), caption_(std::move(caption)), helpTopic_(helpTopic) {
    // F1 is the sheet's: it opens the current page's topic.
    setProperty("helpTopic", helpTopic_);
}

}  // namespace ruleadm
