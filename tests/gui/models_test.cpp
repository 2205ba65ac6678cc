// The list models: structure under QAbstractItemModelTester, and the row texts and images the
// pages show.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

#include "admin/gui/pages/list_model.h"
#include "tests/gui/gui_fixture.h"

namespace guitest {
namespace {

using namespace ruleadm;

// Builds the list models over one policy and reads them through the ordinary Qt model interface:
// display text, ImageRole number and decoration picture. The models keep reading the fixture's
// `doc`, so a test loads the policy before building them and calls Refresh() after changing the
// document. Rows follow the order of the lines of each kind, so a line inserted here shifts the
// row numbers the tests expect; the network model puts its built-in row first.
constexpr char kPolicy[] =
    "alias network lan 192.168.1.0/255.255.255.0\n"
    "alias network office 10.1.0.1-10.1.0.9\n"
    "alias network corp .corp.example\n"
    "alias network gw gw.example\n"
    "alias server up5 gw.example 1080 5\n"
    "alias server up4 old.example 1081 4\n"
    "alias group ops Operators alice,@admins\n"
    "alias group admins Admins bob\n"
    "alias time Night days Sat,Sun 0:05:00 - 12:30:00\n"
    "alias time Fair exact 3/4/2027/13:00:00 - 3/9/2027/23:59:00\n"
    "module pwd - realm=x\n"
    "filter quorvane - - 192.168.1.0/255.255.255.0 - - 80 @ops Night\n"
    "sentryd .corp.example - gw.example 1080\n"
    "socks4 192.168.1.0/255.255.255.0 80 old.example 1081\n"
    "noproxy - - - -\n"
    "route 192.168.1.0/255.255.255.0 - eth9\n"
    "auth 192.168.1.0/255.255.255.0 - null,pwd\n"
    "auth - - -\n"
    "permit - - 192.168.1.0/255.255.255.0 10.1.0.1-10.1.0.9 - 80 @ops,@admins Night,Fair\n"
    "deny - - - - - - - -\n";

class ModelsTest : public GuiTest {};

TEST_F(ModelsTest, EveryModelPassesTheTesterThroughChanges) {
    LoadPolicy(kPolicy);
    std::vector<std::unique_ptr<CListModel>> models;
    models.push_back(std::make_unique<CServerAliasModel>(doc));
    models.push_back(std::make_unique<CNetworkAliasModel>(doc));
    models.push_back(std::make_unique<CGroupAliasModel>(doc));
    models.push_back(std::make_unique<CTimeAliasModel>(doc));
    models.push_back(std::make_unique<CAuthRuleModel>(doc));
    models.push_back(std::make_unique<CAccessRuleModel>(doc));
    models.push_back(std::make_unique<CFilterRuleModel>(doc));
    models.push_back(std::make_unique<CRouteModel>(doc));
    models.push_back(std::make_unique<CProxyChainModel>(doc));
    for (auto& model : models) {
        // The tester checks the model when it is attached and again on its change signals. It
        // lives to the end of the loop body, so Refresh() below is watched too, and Fatal aborts
        // the run at the first violation.
        QAbstractItemModelTester tester(model.get(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        EXPECT_GT(model->rowCount(), 0) << model->metaObject()->className();
        EXPECT_EQ(model->columnCount(), model->ColumnFractions().size());
        double total = 0;
        for (double f : model->ColumnFractions()) total += f;
        EXPECT_NEAR(total, 1.0, 1e-9);
        model->Refresh();
    }
    // Emptying the document under the models and refreshing keeps them consistent.
    doc.Reset();
    // Fresh testers are attached after the reset but before each model's own Refresh(), so a model
    // must also answer consistently while its document is already empty.
    for (auto& model : models) {
        QAbstractItemModelTester tester(model.get(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
        model->Refresh();
        // One row remains in the network model, the built-in alias. Comparing with a std::string
        // compares the characters; two char pointers would compare addresses.
        EXPECT_EQ(
            model->rowCount(),
            model->metaObject()->className() == std::string("ruleadm::CNetworkAliasModel") ? 1 : 0);
    }
}

// One expected display text: `model` is a key of byName, and row and column count from 0.
struct Cell {
    const char* model;
    int row, column;
    const char* text;
};

TEST_F(ModelsTest, RowTextsFollowThePageTable) {
    LoadPolicy(kPolicy);
    CServerAliasModel servers(doc);
    CNetworkAliasModel networks(doc);
    CGroupAliasModel groups(doc);
    CTimeAliasModel times(doc);
    CAuthRuleModel auths(doc);
    CAccessRuleModel access(doc);
    CFilterRuleModel filters(doc);
    CRouteModel routes(doc);
    CProxyChainModel chains(doc);
    const std::map<std::string, CListModel*> byName{
        {"server", &servers}, {"network", &networks}, {"group", &groups},
        {"time", &times},     {"auth", &auths},       {"access", &access},
        {"filter", &filters}, {"route", &routes},     {"chain", &chains}};
    const Cell cells[] = {
        {"server", 0, 2, "1080"},
        {"server", 1, 1, "old.example"},
        {"network", 0, 0, "Anywhere"},
        {"network", 0, 1, "-"},
        {"network", 1, 1, "192.168.1.0/255.255.255.0"},
        {"network", 2, 1, "10.1.0.1-10.1.0.9"},
        {"network", 3, 1, ".corp.example"},
        {"group", 0, 1, "Operators"},
        {"time", 0, 1, "Sat, Sun"},
        {"time", 0, 2, "12:05 AM - 12:30 PM"},
        {"time", 1, 1, "3/4/2027 - 3/9/2027"},
        {"time", 1, 2, "1:00 PM - 11:59 PM"},
        {"auth", 0, 0, "lan"},
        {"auth", 0, 1, "null,pwd"},
        {"auth", 1, 0, "Anywhere"},
        {"auth", 1, 1, "-"},
        {"access", 0, 0, "permit"},
        {"access", 0, 1, "lan"},
        {"access", 0, 2, "office: 80"},
        {"access", 0, 3, "ops, admins"},
        {"access", 0, 4, "Night, Fair"},
        {"access", 1, 0, "deny"},
        {"access", 1, 3, "-"},
        {"filter", 0, 0, "quorvane"},
        {"filter", 0, 2, "Anywhere: 80"},
        {"route", 0, 0, "eth9"},
        {"route", 0, 1, "lan"},
        {"chain", 0, 0, "corp"},
        {"chain", 0, 1, "up5"},
        {"chain", 1, 0, "lan: 80"},
        {"chain", 2, 1, "-"},
    };
    for (const Cell& c : cells) {
        // at() throws for a key that is not in the map, so a mistyped model name can't turn into a
        // null pointer.
        CListModel* model = byName.at(c.model);
        EXPECT_EQ(model->index(c.row, c.column).data().toString().toStdString(), c.text)
            << c.model << " row " << c.row << " column " << c.column;
    }
    // Images: SOCKS 5 server 1, SOCKS 4 0; permit 0, deny 1; chains 1, 0 and 2 (direct).
    const auto image = [](CListModel& m, int row) {
        return m.index(row, 0).data(CListModel::ImageRole).toInt();
    };
    EXPECT_EQ(image(servers, 0), 1);
    EXPECT_EQ(image(servers, 1), 0);
    EXPECT_EQ(image(access, 0), 0);
    EXPECT_EQ(image(access, 1), 1);
    EXPECT_EQ(image(chains, 0), 1);
    EXPECT_EQ(image(chains, 1), 0);
    EXPECT_EQ(image(chains, 2), 2);
    EXPECT_EQ(image(times, 1), 1);
    // Row 4 is gw: Anywhere takes row 0, then come lan, office, corp and gw.
    EXPECT_EQ(image(networks, 4), 1);  // a single host
}

// The pictures are the tool's own and tell apart what the page tells apart, whatever the
// desktop's icon theme (none under a bare X server).
TEST_F(ModelsTest, RowPicturesAreOwnAndDistinct) {
    // The added line comes after the two auth lines, so it is row 2 of the authentication model.
    LoadPolicy(std::string(kPolicy) + "ban 10.9.9.9 -\n");
    CServerAliasModel servers(doc);
    CAccessRuleModel access(doc);
    CAuthRuleModel auths(doc);
    CProxyChainModel chains(doc);
    const auto picture = [](CListModel& m, int row) {
        // QIcon has no equality operator, so the icons are rendered at 16 by 16 and compared by
        // their pixels as QImage.
        const QIcon icon = m.index(row, 0).data(Qt::DecorationRole).value<QIcon>();
        return icon.pixmap(16, 16).toImage();
    };
    const std::pair<CListModel*, int> rows[] = {{&access, 0},  {&access, 1}, {&servers, 0},
                                                {&servers, 1}, {&chains, 2}, {&auths, 0},
                                                {&auths, 2}};
    std::vector<QImage> seen;
    for (const auto& [model, row] : rows) {
        const QImage image = picture(*model, row);
        // A missing icon gives a null image; stopping here names its row instead of failing in a
        // comparison.
        ASSERT_FALSE(image.isNull()) << model->metaObject()->className() << " row " << row;
        // Each picture is compared with all before it, so seven rows give 0+1+2+3+4+5+6 = 21
        // pairs.
        for (const QImage& other : seen) EXPECT_NE(image, other);
        seen.push_back(image);
    }
    EXPECT_EQ(auths.index(2, 1).data().toString(), QStringLiteral("ban"));
    EXPECT_EQ(auths.index(2, 0).data(CListModel::ImageRole).toInt(), 1);
}

TEST_F(ModelsTest, DiscoveredInterfaceShowsItsAddress) {
    doc.interfaces = {{"eth9", "10.0.0.5", {}}, {"v6", "unknown", {"2001:db8::5", "fd00::5"}}};
    LoadPolicy("route - - eth9\nroute - - 192.168.7.7\nroute - - v6\n");
    CRouteModel routes(doc);
    EXPECT_EQ(routes.index(0, 0).data().toString(), QStringLiteral("eth9 (10.0.0.5)"));
    EXPECT_EQ(routes.index(1, 0).data().toString(), QStringLiteral("192.168.7.7"));
    EXPECT_EQ(routes.index(2, 0).data().toString(), QStringLiteral("v6 (2001:db8::5, fd00::5)"));
}

}  // namespace
}  // namespace guitest
