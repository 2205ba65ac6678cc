// The SSL configuration sheet of the "client_ssl" and "server_ssl" modules: General,
// Certificates, Certificate Authorities and (server only) Client Authentication, with the
// Advanced SSL Server Options, SSL password and Certificate Information dialogs. It edits an
// SslSettings read from the module's parameters and, on OK after the insecure-combination
// checks, composes the new parameter string. The password goes to the registry at once.
//
// Single-thread (GUI thread).
#pragma once

#include <QDialog>
#include <QWidget>
#include <string>

#include "admin/document/policy_doc.h"
#include "admin/gui/modules/certificate_info.h"
#include "admin/gui/modules/ssl_config_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace ruleadm {

// A page of the sheet. Leave() runs when the page is left (another tab, or OK) and may keep it.
class CSslPage : public QWidget {
    Q_OBJECT
  public:
    CSslPage(ssl::SslSettings& settings, bool server, QWidget* parent)
        : QWidget(parent), s_(settings), server_(server) {}
    virtual void Shown() {}
    virtual bool Leave() { return true; }

  protected:
    ssl::SslSettings& s_;
    bool server_;
};

class CSslGeneral : public CSslPage {
    Q_OBJECT
  public:
    CSslGeneral(ssl::SslSettings& settings, bool server, QWidget* parent);
    bool Leave() override;
    void Redraw();
    void OnAdvanced();

  private:
    void OnGroupClicked(int* mask, int all);
    QCheckBox* rc4_;
    QCheckBox* des_;
    QCheckBox* null_;
    QCheckBox* dh_;
    QLineEdit* cacheFile_;
    QSpinBox* lifetime_;
    QSpinBox* chain_;
    QCheckBox* compress_;
    QCheckBox* checkNames_;
    bool changed_ = false;
};

class CSslCertificates : public CSslPage {
    Q_OBJECT
  public:
    CSslCertificates(ssl::SslSettings& settings, bool server, QWidget* parent);
    void Shown() override;
    bool Leave() override;
    // Reads `path`; false (str::kCertificateFileTooShort) when it holds fewer than 2 certificates.
    bool Load(const QString& path);

  private:
    QLineEdit* file_;
    QPlainTextEdit* info_;
    QPushButton* reset_;
    bool shown_ = false;
};

class CSslAuthorities : public CSslPage {
    Q_OBJECT
  public:
    CSslAuthorities(ssl::SslSettings& settings, bool server, QWidget* parent);
    void Shown() override;
    bool Leave() override;
    // Loads the roots file `path` (empty: none), first asking about unsaved changes; false
    // when the administrator cancelled.
    bool Load(const QString& path);
    const CertificateList& Roots() const { return roots_; }
    void OnAdd();
    void OnRemove();
    void OnDescribe();

  private:
    bool AskSave();
    void Refill();
    void UpdateButtons();
    QLineEdit* file_;
    QListWidget* list_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* describe_;
    QPushButton* reset_;
    CertificateList roots_;
    bool loaded_ = false;
    bool changed_ = false;
    bool fileChanged_ = false;
    bool shown_ = false;
};

class CSslSubAuth : public CSslPage {
    Q_OBJECT
  public:
    CSslSubAuth(ssl::SslSettings& settings, const document::CPolicyDoc& doc, QWidget* parent);
    void Shown() override;
    bool Leave() override;

  private:
    void UpdateStates();
    QCheckBox* require_;
    QLineEdit* cacheFile_;
    QPushButton* browse_;
    QLabel* comboLabel_;
    QComboBox* combo_;
    QPlainTextEdit* explanation_;
    QListWidget* methods_;
    bool changed_ = false;
};

class CSslSheet : public QDialog {
    Q_OBJECT
  public:
    CSslSheet(const document::CPolicyDoc& doc, const std::string& parameters, bool server,
              QWidget* parent = nullptr);

    // The composed parameter string; valid after OK.
    const std::string& Parameters() const { return result_; }
    const ssl::SslSettings& Settings() const { return settings_; }
    QTabWidget* Tabs() const { return tabs_; }
    CSslPage* Page(int index) const;
    void accept() override;

  private:
    void OnTabChanged(int index);
    bool CheckValues();

    ssl::SslSettings settings_;
    bool server_;
    QTabWidget* tabs_;
    int current_ = 0;
    bool switching_ = false;
    std::string result_;
};

// Advanced SSL Server Options: the eight cipher bits.
class CSslAdvancedDlg : public QDialog {
    Q_OBJECT
  public:
    CSslAdvancedDlg(int rc4, int des, int null, QWidget* parent);
    int Mask(int all) const;  // the checked bits of one group

  private:
    std::vector<std::pair<QCheckBox*, int>> boxes_;
};

// Specify SSL Password: the stored password is never shown, only that one exists.
class CSslPasswordDlg : public QDialog {
    Q_OBJECT
  public:
    CSslPasswordDlg(bool server, QWidget* parent);
    // False (str::kCannotReadSslPassword shown) when the password key cannot be read.
    bool Opened() const { return opened_; }
    void accept() override;

  private:
    bool server_;
    bool opened_ = true;
    QLineEdit* password_;
    QLineEdit* confirm_;
    QPushButton* ok_;
};

// The Plugins page's entry point for the two SSL stubs: runs the sheet and, on OK, stores
// the parameters and marks the document modified. True when the parameters were replaced.
bool IsSslModule(const std::string& stub);
bool EditSslModule(QWidget* parent, document::CPolicyDoc& doc, document::CModuleEntry& entry);

}  // namespace ruleadm
