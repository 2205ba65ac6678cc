/*
 * Presents the document's lists as Qt tables, one model per list, with row n standing for element
 * n of the matching vector. CListModel answers the view's calls and asks the derived model for the
 * row count, the cell text, a picture number and the icon name for that number. The models keep no
 * copy of the entries, so each query reads the document as it is now, and Refresh() must follow a
 * change made elsewhere for the views to notice it. Edits come back through the rename_ callback
 * rather than being written here. The free functions turn document fields into the texts the
 * columns show.
 */
#include "admin/gui/pages/list_model.h"

#include <QHash>
#include <QIcon>

#include "admin/gui/shell/strings.h"

namespace ruleadm {

using document::CNetworkAlias;
using document::CPolicyDoc;

// The number of headers is also the number of columns. A new header therefore needs its own case
// in the derived Text(), or its cells fall into that switch's last branch and repeat another
// column.
CListModel::CListModel(CPolicyDoc& doc, QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), doc_(doc), headers_(std::move(headers)) {}

int CListModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children. Returning the count
    // for it would make every row appear to contain the whole list again.
    return parent.isValid() ? 0 : EntryCount();
}

int CListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant CListModel::data(const QModelIndex& index, int role) const {
    // A view may still hold an index from before entries were removed, so the row is compared with
    // the current count. Past this check the derived models use at(), which throws on a row that
    // is out of range.
    if (!index.isValid() || index.row() >= EntryCount() || index.column() >= headers_.size())
        return QVariant();
    switch (role) {
        case Qt::DisplayRole:
        // Editing starts from the same text that is displayed, so the inline editor opens with the
        // current name.
        case Qt::EditRole:
            return Text(index.row(), index.column());
        case ImageRole:
            // ImageRole gives the bare picture number, while DecorationRole turns the same number
            // into an icon. Both answer for the first column and return nothing for the others.
            return index.column() == 0 ? QVariant(Image(index.row())) : QVariant();
        case Qt::DecorationRole:
            if (index.column() != 0) return QVariant();
            return RowIcon(ImageName(Image(index.row())));
        default:
            return QVariant();
    }
}

QVariant CListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < headers_.size())
        return headers_.at(section);
    return QVariant();
}

Qt::ItemFlags CListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    // Without a rename_ callback the list is read-only; with one, the first column alone can be
    // edited in place.
    if (rename_ && index.column() == 0) f |= Qt::ItemIsEditable;
    return f;
}

// The conditions of flags() are tested again because setData() can be called directly, without a
// view having asked for the flags first.
bool CListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!rename_ || role != Qt::EditRole || !index.isValid() || index.column() != 0 ||
        index.row() >= EntryCount())
        return false;
    // The callback both judges and stores the new name. When it returns false no signal is sent,
    // and the cell goes on showing the document's text.
    if (!rename_(index.row(), value.toString())) return false;
    emit dataChanged(index, index);
    return true;
}

// Nothing happens between the two calls because the entries live in the document; the pair just
// makes attached views ask for everything again. A reset also drops their selection and current
// row, so a caller that wants to keep those must restore them afterwards.
void CListModel::Refresh() {
    beginResetModel();
    endResetModel();
}

QIcon RowIcon(const QString& name) {
    // Drawn for this tool and compiled in: a desktop theme may lack these names, or give
    // permit and deny the same picture.
    static QHash<QString, QIcon> cache;
    // Each name is looked up once: "permit" becomes ":/icons/permit.svg" and stays in the cache
    // until the program ends. The cache has no lock, so this must stay on the GUI thread.
    auto found = cache.find(name);
    if (found == cache.end())
        found = cache.insert(name, QIcon(QStringLiteral(":/icons/%1.svg").arg(name)));
    return *found;
}

// --- Shared texts ---------------------------------------------------------------------------

QString AliasName(const CPolicyDoc& doc, const CNetworkAlias* alias) {
    // A null alias is a legal value in rules and routes: it stands for the document's built-in
    // alias, which has a name but no entry of its own.
    if (alias == nullptr) return QString::fromStdString(doc.BuiltInAliasName());
    return QString::fromStdString(alias->name);
}

// Alias "web" with ports "80" reads "web: 80"; with no ports the name stands alone, without the
// colon.
QString AliasWithPorts(const CPolicyDoc& doc, const CNetworkAlias* alias,
                       const std::string& ports) {
    QString text = AliasName(doc, alias);
    if (!ports.empty()) text += QStringLiteral(": ") + QString::fromStdString(ports);
    return text;
}

// For display only, as the result cannot be turned back into the field: "@staff,bob" reads "staff,
// bob". Every @ is dropped, wherever it stands, and an empty field becomes "-" so the cell is not
// blank.
QString ForReading(const std::string& field) {
    if (field.empty()) return QStringLiteral("-");
    QString text = QString::fromStdString(field);
    text.remove(QLatin1Char('@'));
    text.replace(QLatin1Char(','), QStringLiteral(", "));
    return text;
}

QString NetworkAliasHostText(const CNetworkAlias& alias) {
    if (!alias.hostName.empty()) return QString::fromStdString(alias.hostName);
    if (!alias.address.empty() && alias.address != "0.0.0.0") {
        QString text = QString::fromStdString(alias.address);
        if (alias.kind == CNetworkAlias::kSubnet && !alias.secondAddress.empty())
            text += QLatin1Char('/') + QString::fromStdString(alias.secondAddress);
        else if (alias.kind == CNetworkAlias::kRange && !alias.secondAddress.empty())
            text += QLatin1Char('-') + QString::fromStdString(alias.secondAddress);
        return text;
    }
    return QStringLiteral("-");
}

QString TimeAliasDayText(const document::CTimeAlias& alias) {
    // An exact alias shows its start and end as month/day/year without leading zeros. Each arg()
    // fills the lowest-numbered marker still left, so the order of the six calls decides which
    // value goes where.
    if (alias.kind == document::CTimeAlias::kExact) {
        return QStringLiteral("%1/%2/%3 - %4/%5/%6")
            .arg(alias.startMonth)
            .arg(alias.startDay)
            .arg(alias.startYear)
            .arg(alias.endMonth)
            .arg(alias.endDay)
            .arg(alias.endYear);
    }
    // The order must match alias.days, where index 0 is Monday: flags 0 and 2 give "Mon, Wed".
    // With no flag set the text is empty.
    static const char* const kDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    QStringList days;
    for (int i = 0; i < 7; ++i)
        if (alias.days[static_cast<size_t>(i)]) days << QString::fromLatin1(kDays[i]);
    return days.join(QStringLiteral(", "));
}

namespace {

// Hours 0 and 12 both show as 12, since hour % 12 is 0 for them: 0:05 gives "12:05 AM", 12:00
// gives "12:00 PM" and 13:30 gives "1:30 PM". The minute is padded by hand to two digits.
QString TwelveHour(int hour, int minute) {
    const int shown = (hour % 12 == 0) ? 12 : hour % 12;
    return QStringLiteral("%1:%2%3 %4")
        .arg(shown)
        .arg(minute < 10 ? QStringLiteral("0") : QString())
        .arg(minute)
        .arg(hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

// The columns an access rule and a filter rule share: source, destination, users, times.
template <typename Rule>
QString SharedRuleColumn(const CPolicyDoc& doc, const Rule& r, int column) {
    // Works for both rule types because they use the same field names. Column 0 differs between
    // them and is handled by the callers before they come here, which leaves column 4, the times,
    // for the default branch.
    switch (column) {
        case 1:
            return AliasWithPorts(doc, r.source, r.sourcePorts);
        case 2:
            return AliasWithPorts(doc, r.destination, r.destinationPorts);
        case 3:
            return ForReading(r.users);
        default:
            return ForReading(r.times);
    }
}

}  // namespace

// A span from 9:00 to 17:30 reads "9:00 AM - 5:30 PM".
QString TimeAliasTimeText(const document::CTimeAlias& alias) {
    return TwelveHour(alias.startHour, alias.startMinute) + QStringLiteral(" - ") +
           TwelveHour(alias.endHour, alias.endMinute);
}

// The adapter name must match exactly, and the first match supplies the addresses. Both strings go
// into a single arg() call, so a percent sign in a name is not mistaken for a marker.
QString InterfaceText(const CPolicyDoc& doc, const std::string& interfaceName) {
    for (const document::CInterfaceInfo& info : doc.interfaces)
        if (info.adapterName == interfaceName)
            return QStringLiteral("%1 (%2)").arg(QString::fromStdString(info.adapterName),
                                                 QString::fromStdString(info.AddressesText()));
    // An interface the document does not list still shows under its stored name, so its route
    // stays recognisable.
    return QString::fromStdString(interfaceName);
}

// --- The models -----------------------------------------------------------------------------

CServerAliasModel::CServerAliasModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc,
                 {LoadStr(str::kColumnAlias), LoadStr(str::kColumnHost), LoadStr(str::kColumnPort)},
                 parent) {}
int CServerAliasModel::EntryCount() const {
    return static_cast<int>(Doc().serverAliases.size());
}
QString CServerAliasModel::Text(int row, int column) const {
    const auto& a = *Doc().serverAliases.at(static_cast<size_t>(row));
    switch (column) {
        case 0:
            return QString::fromStdString(a.name);
        case 1:
            return QString::fromStdString(a.host);
        default:
            return QString::number(a.port);
    }
}
int CServerAliasModel::Image(int row) const {
    // These numbers have meaning only together with ImageName() below, so the two must change
    // together. The same holds for the other models that choose between pictures.
    return Doc().serverAliases.at(static_cast<size_t>(row))->version5 ? 1 : 0;
}
QString CServerAliasModel::ImageName(int image) const {
    return image == 1 ? QStringLiteral("socks5") : QStringLiteral("socks4");
}

CNetworkAliasModel::CNetworkAliasModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc, {LoadStr(str::kColumnAlias), LoadStr(str::kColumnHost)}, parent) {}
int CNetworkAliasModel::EntryCount() const {
    return static_cast<int>(Doc().networkAliases.size());
}
QString CNetworkAliasModel::Text(int row, int column) const {
    const auto& a = *Doc().networkAliases.at(static_cast<size_t>(row));
    // The host column uses the shared text function, so its rules for names, subnets and ranges
    // apply here too.
    return column == 0 ? QString::fromStdString(a.name) : NetworkAliasHostText(a);
}
int CNetworkAliasModel::Image(int row) const {
    // Every kind other than a single host, subnets and ranges included, shares the network
    // picture.
    return Doc().networkAliases.at(static_cast<size_t>(row))->kind == CNetworkAlias::kSingleHost
               ? 1
               : 0;
}
QString CNetworkAliasModel::ImageName(int image) const {
    return image == 1 ? QStringLiteral("host") : QStringLiteral("network");
}

CGroupAliasModel::CGroupAliasModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc, {LoadStr(str::kColumnGroupName), LoadStr(str::kColumnDescription)}, parent) {}
int CGroupAliasModel::EntryCount() const {
    return static_cast<int>(Doc().groupAliases.size());
}
QString CGroupAliasModel::Text(int row, int column) const {
    const auto& a = *Doc().groupAliases.at(static_cast<size_t>(row));
    return QString::fromStdString(column == 0 ? a.name : a.description);
}
// All groups look alike, so the picture number is ignored.
QString CGroupAliasModel::ImageName(int) const {
    return QStringLiteral("group");
}

CTimeAliasModel::CTimeAliasModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(
          doc, {LoadStr(str::kColumnAlias), LoadStr(str::kColumnDays), LoadStr(str::kColumnTimes)},
          parent) {}
int CTimeAliasModel::EntryCount() const {
    return static_cast<int>(Doc().timeAliases.size());
}
QString CTimeAliasModel::Text(int row, int column) const {
    const auto& a = *Doc().timeAliases.at(static_cast<size_t>(row));
    switch (column) {
        case 0:
            return QString::fromStdString(a.name);
        case 1:
            // Days and times come from separate functions: an exact alias shows its date span in
            // the days column and its clock times in the last one.
            return TimeAliasDayText(a);
        default:
            return TimeAliasTimeText(a);
    }
}
int CTimeAliasModel::Image(int row) const {
    return Doc().timeAliases.at(static_cast<size_t>(row))->kind == document::CTimeAlias::kExact ? 1
                                                                                                : 0;
}
QString CTimeAliasModel::ImageName(int image) const {
    return image == 1 ? QStringLiteral("date") : QStringLiteral("time");
}

CAuthRuleModel::CAuthRuleModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc, {LoadStr(str::kColumnNetwork), LoadStr(str::kColumnAcceptAuthentication)},
                 parent) {}
int CAuthRuleModel::EntryCount() const {
    return static_cast<int>(Doc().authRules.size());
}
QString CAuthRuleModel::Text(int row, int column) const {
    const auto& r = *Doc().authRules.at(static_cast<size_t>(row));
    // A rule with no source alias shows the built-in alias name, through AliasName().
    if (column == 0) return AliasName(Doc(), r.source);
    // A ban refuses every method.
    if (r.ban) return QStringLiteral("ban");
    // The ban test comes first, so methods still stored in a banned rule are not shown. A rule
    // that has neither a ban nor methods reads "-".
    return r.methods.empty() ? QStringLiteral("-") : QString::fromStdString(r.methods);
}
int CAuthRuleModel::Image(int row) const {
    return Doc().authRules.at(static_cast<size_t>(row))->ban ? 1 : 0;
}
QString CAuthRuleModel::ImageName(int image) const {
    return image == 1 ? QStringLiteral("ban") : QStringLiteral("auth");
}

CAccessRuleModel::CAccessRuleModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc,
                 {LoadStr(str::kColumnAction), LoadStr(str::kColumnSource),
                  LoadStr(str::kColumnDestination), LoadStr(str::kColumnGroups),
                  LoadStr(str::kColumnTimes)},
                 parent) {}
int CAccessRuleModel::EntryCount() const {
    return static_cast<int>(Doc().accessRules.size());
}
QString CAccessRuleModel::Text(int row, int column) const {
    const auto& r = *Doc().accessRules.at(static_cast<size_t>(row));
    switch (column) {
        case 0:
            // In words as well as by its picture, so the page reads without colour.
            return r.action == 0 ? QStringLiteral("permit") : QStringLiteral("deny");
        default:
            return SharedRuleColumn(Doc(), r, column);
    }
}
int CAccessRuleModel::Image(int row) const {
    // The test is the same as in Text(): 0 is permit and any other value is deny. If the two
    // differed, a row's word and its picture would contradict each other.
    return Doc().accessRules.at(static_cast<size_t>(row))->action == 0 ? 0 : 1;
}
QString CAccessRuleModel::ImageName(int image) const {
    return image == 0 ? QStringLiteral("permit") : QStringLiteral("deny");
}

CFilterRuleModel::CFilterRuleModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc,
                 {LoadStr(str::kColumnFilter), LoadStr(str::kColumnSource),
                  LoadStr(str::kColumnDestination), LoadStr(str::kColumnGroups),
                  LoadStr(str::kColumnTimes)},
                 parent) {}
int CFilterRuleModel::EntryCount() const {
    return static_cast<int>(Doc().filterRules.size());
}
QString CFilterRuleModel::Text(int row, int column) const {
    const auto& r = *Doc().filterRules.at(static_cast<size_t>(row));
    switch (column) {
        case 0:
            return QString::fromStdString(r.filterName);
        default:
            // Columns 1 to 4 are produced by the code that access rules use, so a change there
            // alters both lists.
            return SharedRuleColumn(Doc(), r, column);
    }
}
QString CFilterRuleModel::ImageName(int) const {
    return QStringLiteral("filter");
}

CRouteModel::CRouteModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc, {LoadStr(str::kColumnInterface), LoadStr(str::kColumnAcceptTrafficFrom)},
                 parent) {}
int CRouteModel::EntryCount() const {
    return static_cast<int>(Doc().routes.size());
}
QString CRouteModel::Text(int row, int column) const {
    const auto& r = *Doc().routes.at(static_cast<size_t>(row));
    // The column headed with kColumnAcceptTrafficFrom is filled from the route's destination
    // alias; a null one shows the built-in name.
    return column == 0 ? InterfaceText(Doc(), r.interfaceName) : AliasName(Doc(), r.destination);
}
QString CRouteModel::ImageName(int) const {
    return QStringLiteral("route");
}

CProxyChainModel::CProxyChainModel(CPolicyDoc& doc, QObject* parent)
    : CListModel(doc, {LoadStr(str::kColumnApplyTo), LoadStr(str::kColumnRouteThrough)}, parent) {}
int CProxyChainModel::EntryCount() const {
    return static_cast<int>(Doc().proxyChains.size());
}
QString CProxyChainModel::Text(int row, int column) const {
    const auto& c = *Doc().proxyChains.at(static_cast<size_t>(row));
    if (column == 0) return AliasWithPorts(Doc(), c.destination, c.ports);
    // A chain may have no server. It then reads "-" here and gets picture 2, "direct", from the
    // functions below.
    return c.server == nullptr ? QStringLiteral("-") : QString::fromStdString(c.server->name);
}
int CProxyChainModel::Image(int row) const {
    const auto& c = *Doc().proxyChains.at(static_cast<size_t>(row));
    // The null test has to come before version5 is read, since there is no server object to read
    // it from.
    if (c.server == nullptr) return 2;
    return c.server->version5 ? 1 : 0;
}
QString CProxyChainModel::ImageName(int image) const {
    if (image == 2) return QStringLiteral("direct");
    return image == 1 ? QStringLiteral("socks5") : QStringLiteral("socks4");
}

}  // namespace ruleadm
