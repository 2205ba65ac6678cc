#include "admin/gui/sheet_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "admin/gui/strings.h"

namespace ruleadm {

CSheetPage::CSheetPage(QString caption, int helpTopic, QWidget* parent)
    : QWidget(parent), caption_(std::move(caption)), helpTopic_(helpTopic) {
    // F1 is the sheet's: it opens the current page's topic.
    setProperty("helpTopic", helpTopic_);
}

CPlaceholderTab::CPlaceholderTab(QString caption, int helpTopic, QWidget* parent)
    : CSheetPage(std::move(caption), helpTopic, parent) {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(LoadStr(1907), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}

}  // namespace ruleadm
