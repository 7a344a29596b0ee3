// The developer console's tiles and status picture on the one-second refresh: an idle tick touches nothing
// that did not change (each touch repaints, and the tick runs for every tile every second), and the list
// locked during a connection keeps the connected endpoint plain to see.

#include "DeveloperFixture.h"

#include <QAbstractItemModel>
#include <QSignalSpy>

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
};

QTEST_MAIN(DeveloperTilesTest)
#include "developer_tiles_test.moc"
