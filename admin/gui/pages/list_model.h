// Table models over the document's entry lists, one per list page. They adapt; they own
// nothing. A page calls Refresh() after every change it makes to the list.
//
// Rows are the list's entries in list order. Column texts and the row image follow the page
// table of the list pages; the image index is offered under ImageRole and as an icon.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>
#include <functional>

#include "admin/document/policy_doc.h"

namespace ruleadm {

class CListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int ImageRole = Qt::UserRole + 1;

    CListModel(document::CPolicyDoc& doc, QStringList headers, QObject* parent = nullptr);

    // Column widths as fractions of the list's width.
    virtual QList<double> ColumnFractions() const = 0;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // The first column's label may be edited (alias pages); the handler decides whether a new
    // name is taken and reports refusals itself.
    using RenameHandler = std::function<bool(int row, const QString& text)>;
    void SetRenameHandler(RenameHandler handler) { rename_ = std::move(handler); }

    void Refresh();
    document::CPolicyDoc& Doc() const { return doc_; }

  protected:
    virtual int EntryCount() const = 0;
    virtual QString Text(int row, int column) const = 0;
    virtual int Image(int) const { return 0; }
    virtual QString ImageName(int image) const = 0;

  private:
    document::CPolicyDoc& doc_;
    QStringList headers_;
    RenameHandler rename_;
};

// The row picture of the given name, from the tool's own icon set (resources/icons).
QIcon RowIcon(const QString& name);

// Texts shared by several pages.
QString AliasName(const document::CPolicyDoc& doc, const document::CNetworkAlias* alias);
QString AliasWithPorts(const document::CPolicyDoc& doc, const document::CNetworkAlias* alias,
                       const std::string& ports);
// Users and times for reading: every "@" removed, a blank after every ",", "-" when empty.
QString ForReading(const std::string& field);
QString NetworkAliasHostText(const document::CNetworkAlias& alias);
QString TimeAliasDayText(const document::CTimeAlias& alias);
QString TimeAliasTimeText(const document::CTimeAlias& alias);
QString InterfaceText(const document::CPolicyDoc& doc, const std::string& interfaceName);

class CServerAliasModel : public CListModel {
    Q_OBJECT
  public:
    explicit CServerAliasModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override { return {1 / 3.0, 1 / 3.0, 1 / 3.0}; }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    int Image(int row) const override;
    QString ImageName(int image) const override;
};

class CNetworkAliasModel : public CListModel {
    Q_OBJECT
  public:
    explicit CNetworkAliasModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override { return {1 / 3.0, 2 / 3.0}; }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    int Image(int row) const override;
    QString ImageName(int image) const override;
};

class CGroupAliasModel : public CListModel {
    Q_OBJECT
  public:
    explicit CGroupAliasModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override { return {1 / 3.0, 2 / 3.0}; }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    QString ImageName(int image) const override;
};

class CTimeAliasModel : public CListModel {
    Q_OBJECT
  public:
    explicit CTimeAliasModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override { return {1 / 3.0, 1 / 3.0, 1 / 3.0}; }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    int Image(int row) const override;
    QString ImageName(int image) const override;
};

class CAuthRuleModel : public CListModel {
    Q_OBJECT
  public:
    explicit CAuthRuleModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override { return {1 / 3.0, 2 / 3.0}; }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    int Image(int row) const override;
    QString ImageName(int image) const override;
};

class CAccessRuleModel : public CListModel {
    Q_OBJECT
  public:
    explicit CAccessRuleModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override {
        return {0.125, 0.21875, 0.21875, 0.21875, 0.21875};
    }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    int Image(int row) const override;
    QString ImageName(int image) const override;
};

class CFilterRuleModel : public CListModel {
    Q_OBJECT
  public:
    explicit CFilterRuleModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override {
        return {4 / 16.0, 3 / 16.0, 3 / 16.0, 3 / 16.0, 3 / 16.0};
    }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    QString ImageName(int image) const override;
};

class CRouteModel : public CListModel {
    Q_OBJECT
  public:
    explicit CRouteModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override { return {1 / 3.0, 2 / 3.0}; }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    QString ImageName(int image) const override;
};

class CProxyChainModel : public CListModel {
    Q_OBJECT
  public:
    explicit CProxyChainModel(document::CPolicyDoc& doc, QObject* parent = nullptr);
    QList<double> ColumnFractions() const override { return {0.5, 0.5}; }

  protected:
    int EntryCount() const override;
    QString Text(int row, int column) const override;
    int Image(int row) const override;
    QString ImageName(int image) const override;
};

}  // namespace ruleadm
