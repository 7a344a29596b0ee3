// The developer console's tiles and status picture on the one-second refresh: an idle tick touches nothing
// that did not change (each touch repaints, and the tick runs for every tile every second), and the list
// locked during a connection keeps the connected endpoint plain to see.

#include "DeveloperFixture.h"
#include "EndpointTiles.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFontMetrics>
#include <QSignalSpy>
#include <QStyledItemDelegate>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;
using State = TConnectionState;

Q_DECLARE_METATYPE(qv::TConnectionState)

class DeveloperTilesTest : public QObject {
    Q_OBJECT

private slots:
    // With the stream open or closed, and with the status or a tile changing on the way, a tick touches
    // exactly what changed.
    void idleTickTouchesOnlyWhatChanged_data() {
        QTest::addColumn<bool>("stream");
        QTest::newRow("stream open") << true;
        QTest::newRow("stream closed") << false;
    }
    void idleTickTouchesOnlyWhatChanged() {
        QFETCH(bool, stream);
        TConsoleFixture f(nullptr, stream);
        f.Show();
        f.StopWorkers();
        f.Form->UpdateTimerTimer();  // the first tick sets the pictures of the current state
        QAbstractItemModel* model = f.Tiles()->model();
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        auto* image = f.Child<QLabel>("StatusImage");
        const qint64 picture = image->pixmap().cacheKey();

        for (int tick = 0; tick < 3; ++tick) f.Form->UpdateTimerTimer();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(image->pixmap().cacheKey(), picture);

        // A tile whose endpoint changed is touched, and only that one.
        f.Endpoint("RT-00000002")->Status = f.Endpoint("RT-00000002")->Status == StatusOnline ? StatusOffline
                                                                                               : StatusOnline;
        f.Form->UpdateTimerTimer();
        QVERIFY(changed.count() > 0);
        for (const QList<QVariant>& signal : changed) {
            QCOMPARE(signal.at(0).value<QModelIndex>().row(), 1);
            QCOMPARE(signal.at(1).value<QModelIndex>().row(), 1);
        }
    }

    // The status picture follows the state; it is set again only when it changes.
    void statusPictureFollowsTheState() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Form->UpdateTimerTimer();
        auto* image = f.Child<QLabel>("StatusImage");
        QCOMPARE(ShownStatusPicture(image), int(StatusOk));
        f.Form->SetStatusIcon(StatusFault);
        QCOMPARE(ShownStatusPicture(image), int(StatusFault));
        const qint64 fault = image->pixmap().cacheKey();
        f.Form->SetStatusIcon(StatusFault);
        QCOMPARE(image->pixmap().cacheKey(), fault);
        f.Form->SetStatusIcon(StatusOk);
        QCOMPARE(ShownStatusPicture(image), int(StatusOk));
    }

    // While connected the list is locked, but the tiles' pictures keep their colours and the connected tile
    // its selection colours.
    void lockedListKeepsTheConnectedTileVisible() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        endpoint->Status = StatusBusy;
        endpoint->State = State::Connected;
        f.Tiles()->setCurrentRow(0);
        f.Form->UpdateTimerTimer();
        QCOMPARE(TilePicture(f.Tiles(), 0), int(EndpointConnected));
        f.Tiles()->setEnabled(false);

        const QIcon icon = f.Tiles()->item(0)->icon();
        QCOMPARE(icon.pixmap(32, QIcon::Disabled).toImage(), icon.pixmap(32, QIcon::Normal).toImage());
        const QPalette palette = f.Tiles()->palette();
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Highlight),
                 palette.color(QPalette::Active, QPalette::Highlight));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::HighlightedText),
                 palette.color(QPalette::Active, QPalette::HighlightedText));
    }

    // A long location (4,000 characters, first or last in the list) changes no tile's size: every tile is as
    // tall as a title and two lines, and all of them fit in the list.
    void aLongLocationChangesNoTilesSize_data() {
        QTest::addColumn<int>("longAt");
        QTest::newRow("long location last") << 2;
        QTest::newRow("long location first") << 0;
    }
    void aLongLocationChangesNoTilesSize() {
        QFETCH(int, longAt);
        std::vector<nlohmann::json> endpoints{Endpoint("RT-00000001", "Press", "Hall A", {}),
                                              Endpoint("RT-00000002", "Lathe", "", {})};
        endpoints.insert(endpoints.begin() + longAt,
                         Endpoint("RT-00000003", "Mill", LongLocation().toStdString(), {}));
        TConsoleFixture f(Seed(endpoints), false);
        f.Show();
        f.StopWorkers();
        QListWidget* tiles = f.Tiles();
        QCOMPARE(tiles->count(), 3);
        QCOMPARE(tiles->item(longAt)->data(LocationRole).toString(), LongLocation());
        tiles->doItemsLayout();

        QStyleOptionViewItem option;
        option.initFrom(tiles);
        option.decorationSize = tiles->iconSize();
        const QSize hint = tiles->itemDelegate()->sizeHint(option, tiles->model()->index(0, 0));
        for (int row = 0; row < tiles->count(); ++row) {
            QCOMPARE(tiles->itemDelegate()->sizeHint(option, tiles->model()->index(row, 0)).height(), hint.height());
            const QRect rect = tiles->visualItemRect(tiles->item(row));
            QCOMPARE(rect.height(), hint.height());
            QVERIFY(tiles->viewport()->rect().contains(rect));
        }
        const int lines = QFontMetrics(tiles->font()).lineSpacing() * 3;
        QVERIFY2(hint.height() >= lines && hint.height() < lines + tiles->iconSize().height(),
                 qPrintable(QStringLiteral("a tile %1 px tall for lines of %2 px").arg(hint.height()).arg(lines)));
    }

    // A tile's lines: the name, then at most two lines of location, each within the width; a longer one cut
    // with an ellipsis.
    void tileLinesAreTheNameAndTwoLinesOfLocation_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QStringList>("expected");  // the lines, or only their count and cut when empty
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("cut");
        QTest::newRow("no location") << "Press" << "" << QStringList{"Press"} << 1 << false;
        QTest::newRow("short location") << "Press" << "Hall A" << QStringList{"Press", "Hall A"} << 2 << false;
        QTest::newRow("line breaks read as blanks")
            << "Press" << "Hall A\nDoor 3" << QStringList{"Press", "Hall A Door 3"} << 2 << false;
        QTest::newRow("4,000 characters of words") << "Mill" << LongLocation() << QStringList{} << 3 << true;
        QTest::newRow("4,000 characters without a blank")
            << "Mill" << QString(4000, QLatin1Char('x')) << QStringList{} << 3 << true;
        QTest::newRow("a long name is cut") << QString(60, QLatin1Char('N')) << "" << QStringList{} << 1 << true;
    }
    void tileLinesAreTheNameAndTwoLinesOfLocation() {
        QFETCH(QString, name);
        QFETCH(QString, location);
        QFETCH(QStringList, expected);
        QFETCH(int, count);
        QFETCH(bool, cut);
        const QFont font = QApplication::font();
        const int width = 150;
        const QStringList lines = TileLines(name, location, font, width);
        if (!expected.isEmpty()) QCOMPARE(lines, expected);
        QCOMPARE(lines.size(), count);
        QCOMPARE(lines.back().endsWith(QChar(0x2026)), cut);
        for (const QString& line : lines)
            QVERIFY2(QFontMetrics(font).horizontalAdvance(line) <= width, qPrintable(line));
        if (count == 3) {
            // The location from its start, the first line filled before the second begins.
            QVERIFY(location.startsWith(lines.at(1)));
            QVERIFY(QFontMetrics(font).horizontalAdvance(lines.at(1)) > width / 2);
        }
    }

private:
    static QString LongLocation() {
        QString location;
        while (location.size() < 4000) location += QStringLiteral("Building 7, hall %1, ").arg(location.size());
        return location.left(4000);
    }
};

QTEST_MAIN(DeveloperTilesTest)
#include "developer_tiles_test.moc"
