// Shared by the Plugins tests: a document in a private store whose module directory is the
// build's, identification through the real helper, and small widget setters by control id.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <memory>
#include <string>

#include "admin/gui/modules/module_identify.h"
#include "admin/gui/shell/controls.h"
#include "platform/registry.h"
#include "tests/gui/gui_fixture.h"
#include "tests/support/test_support.h"

namespace plugintest {

// Lets tests work on widgets by numeric control id and build module entries without parsing a
// policy file. The fixture's constructor writes the module directory to the registry and points
// identification at the helper program, then hooks that into the document.
inline const std::string kModuleDir = PLUGINS_MODULE_DIR;

class PluginsTest : public guitest::GuiTest {
  protected:
    PluginsTest() {
        platform::RegSetString("Software\\Quorvane\\Socks5\\Server", "Module Directory",
                               kModuleDir);
        ruleadm::SetIdentifyProgram(
            QString::fromStdString(testsupport::ProgramPath("ruleadm-identify")));
        ruleadm::SetIdentifyTimeLimit(5000);
        doc.identifyModule = ruleadm::IdentifyEntry;
    }
    // The helper path is set through a free function, not held in the fixture, so it is emptied
    // here or it would outlast the test.
    ~PluginsTest() override { ruleadm::SetIdentifyProgram(QString()); }

    // A module entry as the policy line `module STUB - PARAMS` gives it, identified or not.
    document::CModuleEntry& AddEntry(const std::string& stub, const std::string& parameters,
                                     int kindFlags = 2, int methodNumber = 2) {
        auto e = std::make_unique<document::CModuleEntry>();
        e->name = stub;
        e->file = "-";
        e->parameters = parameters;
        e->kindFlags = kindFlags;
        e->methodNumber = methodNumber;
        e->displayName = stub;
        e->aboutText = "About " + stub;
        doc.modules.push_back(std::move(e));
        // The reference is to the heap object, so adding more entries doesn't invalidate it.
        return *doc.modules.back();
    }
};

// A fatal assertion leaves only this helper; the calling test runs on, marked as failed.
inline void SetText(QWidget* root, int id, const QString& text) {
    QWidget* w = ruleadm::FindControl(root, id);
    ASSERT_NE(w, nullptr) << "no control " << id;
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(text);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        combo->setEditText(text);
    } else {
        FAIL() << "control " << id << " takes no text";
    }
}

inline void SetChecked(QWidget* root, int id, bool on) {
    auto* b = ruleadm::FindControlAs<QAbstractButton>(root, id);
    ASSERT_NE(b, nullptr) << "no button " << id;
    b->setChecked(on);
}

inline void Click(QWidget* root, int id) {
    auto* b = ruleadm::FindControlAs<QAbstractButton>(root, id);
    ASSERT_NE(b, nullptr) << "no button " << id;
    b->click();
}

// A missing or unsuitable control yields a marker naming the id, so a comparison fails with a
// readable value instead of a crash.
inline QString TextOf(QWidget* root, int id) {
    QWidget* w = ruleadm::FindControl(root, id);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
    if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
    return QStringLiteral("<no text control %1>").arg(id);
}

// False also covers a missing button, so expecting false doesn't prove the button exists.
inline bool IsChecked(QWidget* root, int id) {
    auto* b = ruleadm::FindControlAs<QAbstractButton>(root, id);
    return b != nullptr && b->isChecked();
}

}  // namespace plugintest
