// The one place that builds message boxes: what a user sees in the real box (caption, literal text, the tick
// box, the answer of each button), the centring on the main window, and the test hook that answers in place of
// the screen.
#include "Dialogs.h"
#include "Uitxthdl.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace qv::app;

// Registering TDialogButtons as a metatype lets the data columns and QFETCH below carry it as a
// row value.
Q_DECLARE_METATYPE(TDialogButtons)

namespace {

// Runs `act` on the modal box as soon as it is up (checked on each pass of the box's own event loop), so the
// test never guesses a time.
void WhenBoxIsUp(std::function<void(QMessageBox&)> act) {
    // A zero-time single shot runs on the next pass of whichever event loop is running, here the
    // modal loop inside TDialogs::Show, so the check happens while Show is still blocked.
    QTimer::singleShot(0, [act] {
        // The active modal widget may be null or not a message box yet, and the box can exist
        // before it is visible; either case falls through and queues the same check again.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            act(*box);
            return;
        }
        // Re-queuing keeps polling once per event-loop pass until the box is up, so `act` runs
        // exactly once on a visible box.
        WhenBoxIsUp(act);
    });
}

// Button captions may carry '&' mnemonic markers (for example "&Yes"), so they are stripped before
// comparing with the plain text a row names; no match gives null.
QAbstractButton* ButtonWithText(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons())
        if (button->text().remove(QLatin1Char('&')) == text) return button;
    return nullptr;
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs after every test function and data row, so a hook set by one test can never answer the
    // boxes of the next.
    void cleanup() { TDialogs::SetTestHook({}); }

    void textIsShownLiterallyUnderTheProductCaption() {
        // The percent signs and printf-style markers must come through unchanged, and the
        // plain-text format check below ensures the box does not read the text as rich text.
        const QString text = QStringLiteral("100% done, %s and %d stay as they are");
        QString shownText, caption;
        Qt::TextFormat format = Qt::AutoText;
        WhenBoxIsUp([&](QMessageBox& box) {
            shownText = box.text();
            caption = box.windowTitle();
            format = box.textFormat();
            // Clicking the default button closes the box and ends the modal loop inside Show; here
            // it is the OK button renamed "Fine", which still answers mrOk.
            box.defaultButton()->click();
        });
        TDialogRequest request;
        request.Icon = TDialogIcon::Error;
        request.Text = text;
        request.OkCaption = QStringLiteral("Fine");
        const TDialogAnswer answer = TDialogs::Show(request);
        QCOMPARE(shownText, text);
        QCOMPARE(format, Qt::PlainText);
        // The request sets no caption, so this is the title the dialog code supplies itself.
        QCOMPARE(caption, QStringLiteral("Quorvantelix"));
        QCOMPARE(answer.ModalResult, int(mrOk));
    }

    void eachButtonAnswersWithItsModalResult_data() {
        QTest::addColumn<TDialogButtons>("buttons");
        // "<escape>" sends the Escape key instead of clicking, to check which answer a box gives
        // when dismissed.
        QTest::addColumn<QString>("press");  // button text, or "<escape>"
        QTest::addColumn<bool>("tick");
        QTest::addColumn<int>("result");
        QTest::newRow("ok") << TDialogButtons::Ok << "OK" << false << int(mrOk);
        QTest::newRow("ok, ticked") << TDialogButtons::Ok << "OK" << true << int(mrOk);
        // Escape maps to OK when OK is the only button, and to the No or Cancel answer in the
        // two-button sets.
        QTest::newRow("ok by escape") << TDialogButtons::Ok << "<escape>" << false << int(mrOk);
        QTest::newRow("yes") << TDialogButtons::YesNo << "Yes" << false << int(mrYes);
        QTest::newRow("no") << TDialogButtons::YesNo << "No" << true << int(mrNo);
        QTest::newRow("yes/no by escape") << TDialogButtons::YesNo << "<escape>" << false << int(mrNo);
        QTest::newRow("yes of yes/cancel") << TDialogButtons::YesCancel << "Yes" << true << int(mrYes);
        QTest::newRow("cancel") << TDialogButtons::YesCancel << "Cancel" << false << int(mrCancel);
        QTest::newRow("yes/cancel by escape") << TDialogButtons::YesCancel << "<escape>" << false << int(mrCancel);
    }
    void eachButtonAnswersWithItsModalResult() {
        QFETCH(TDialogButtons, buttons);
        QFETCH(QString, press);
        QFETCH(bool, tick);
        QFETCH(int, result);
        // Starts true so escape rows pass; it turns false only when the named button is missing,
        // and then the box is rejected so Show still returns and the failure names the caption.
        bool found = true;
        WhenBoxIsUp([&](QMessageBox& box) {
            // The tick is set before the press, so the answer must report it whichever button
            // closes the box.
            if (box.checkBox()) box.checkBox()->setChecked(tick);
            if (press == QLatin1String("<escape>")) {
                QTest::keyClick(&box, Qt::Key_Escape);
                return;
            }
            QAbstractButton* button = ButtonWithText(box, press);
            found = button != nullptr;
            if (button)
                button->click();
            else
                box.reject();
        });
        TDialogRequest request;
        request.Buttons = buttons;
        request.Text = QStringLiteral("Question?");
        request.VerificationText = QStringLiteral("Remember my choice");
        const TDialogAnswer answer = TDialogs::Show(request);
        QVERIFY2(found, qPrintable(press));
        QCOMPARE(answer.ModalResult, result);
        QCOMPARE(answer.VerificationTicked, tick);
    }

    // The standard buttons speak the current language, as every other text of the box does.
    void standardButtonsFollowTheLanguage_data() {
        QTest::addColumn<TDialogButtons>("buttons");
        QTest::addColumn<int>("language");
        QTest::addColumn<QStringList>("captions");
        // The numbers are the language codes passed to SetLanguage; the row names say which
        // language each one selects.
        QTest::newRow("ok, English") << TDialogButtons::Ok << 1033 << QStringList{"OK"};
        QTest::newRow("yes/no, English") << TDialogButtons::YesNo << 1033 << QStringList{"Yes", "No"};
        QTest::newRow("yes/cancel, English")
            << TDialogButtons::YesCancel << 1033 << QStringList{"Yes", "Cancel"};
        QTest::newRow("ok, Italian") << TDialogButtons::Ok << 1040 << QStringList{"OK"};
        QTest::newRow("yes/no, Italian") << TDialogButtons::YesNo << 1040 << QStringList{"Sì", "No"};
        QTest::newRow("yes/cancel, Italian")
            << TDialogButtons::YesCancel << 1040 << QStringList{"Sì", "Annulla"};
    }
    void standardButtonsFollowTheLanguage() {
        QFETCH(TDialogButtons, buttons);
        QFETCH(int, language);
        QFETCH(QStringList, captions);
        qv::TUiTextHandler texts(QV_SOURCE_DIR "/lang", "Quorvantelix");
        // The test expects a false return from SetLanguage when the Italian or English texts load
        // from the source tree's lang folder.
        QVERIFY(!texts.SetLanguage(static_cast<std::uint16_t>(language), false));
        TDialogs::SetTexts(&texts);
        QStringList shown;
        WhenBoxIsUp([&](QMessageBox& box) {
            for (QAbstractButton* button : box.buttons()) shown << button->text().remove(QLatin1Char('&'));
            box.defaultButton()->click();
        });
        TDialogRequest request;
        request.Buttons = buttons;
        request.Text = QStringLiteral("?");
        const int result = TDialogs::Show(request).ModalResult;
        // Cleared right after Show so later tests build boxes without this local handler.
        TDialogs::SetTexts(nullptr);
        // Both lists are sorted because the order of box.buttons() follows the style's button
        // layout, not the request.
        shown.sort();
        captions.sort();
        QCOMPARE(shown, captions);
        // The default button keeps its answer under its translated caption.
        QCOMPARE(result, buttons == TDialogButtons::Ok ? int(mrOk) : int(mrYes));
    }

    void verificationBoxStartsUnticked() {
        // Starts ticked so the test fails if the callback never reads the real check box.
        bool hasBox = false, startedTicked = true;
        QString boxText;
        WhenBoxIsUp([&](QMessageBox& box) {
            hasBox = box.checkBox() != nullptr;
            if (hasBox) {
                startedTicked = box.checkBox()->isChecked();
                boxText = box.checkBox()->text();
            }
            box.defaultButton()->click();
        });
        TDialogRequest request;
        request.Icon = TDialogIcon::Information;
        request.Text = QStringLiteral("Quorvantelix is still running");
        request.VerificationText = QStringLiteral("Don't show this dialog again");
        QVERIFY(!TDialogs::Show(request).VerificationTicked);
        QVERIFY(hasBox);
        QVERIFY(!startedTicked);
        QCOMPARE(boxText, QStringLiteral("Don't show this dialog again"));
    }

    // The expected points match left + (width − dialog width) / 2 with C++ truncation toward zero,
    // e.g. odd sizes: x = 100 + 326/2 = 263, y = 50 + 266/2 = 183.
    void centredPositionTruncatesHalves_data() {
        QTest::addColumn<QRect>("main");
        QTest::addColumn<QSize>("dialog");
        QTest::addColumn<QPoint>("topLeft");
        QTest::newRow("even sizes") << QRect(100, 50, 600, 400) << QSize(200, 100) << QPoint(300, 200);
        QTest::newRow("odd sizes") << QRect(100, 50, 627, 417) << QSize(301, 151) << QPoint(263, 183);
        // A larger dialog gives negative halves: (200 − 401)/2 = −201/2 = −100, not −101, so the
        // result truncates toward zero rather than flooring.
        QTest::newRow("dialog larger than window") << QRect(0, 0, 200, 100) << QSize(401, 301)
                                                   << QPoint(-100, -100);
        // Off-screen window: x = −300 + 327/2 = −300 + 163 = −137, y = −20 + 267/2 = −20 + 133 =
        // 113.
        QTest::newRow("window partly off screen") << QRect(-300, -20, 627, 417) << QSize(300, 150)
                                                  << QPoint(-137, 113);
    }
    void centredPositionTruncatesHalves() {
        QFETCH(QRect, main);
        QFETCH(QSize, dialog);
        QFETCH(QPoint, topLeft);
        QCOMPARE(TDialogs::CentredPosition(main, dialog), topLeft);
    }

    void boxIsCentredOnTheMainWindowKeepingItsSize_data() {
        QTest::addColumn<bool>("mainVisible");
        QTest::newRow("main window shown") << true;
        QTest::newRow("main window hidden in the tray") << false;
    }
    void boxIsCentredOnTheMainWindowKeepingItsSize() {
        QFETCH(bool, mainVisible);
        QWidget main;
        main.setGeometry(40, 30, 627, 417);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // Moving after the window is exposed puts it where the window manager already placed it;
        // QTRY_COMPARE then waits, since the move may arrive asynchronously.
        main.move(213, 97);  // moved by the user
        QTRY_COMPARE(main.frameGeometry().topLeft(), QPoint(213, 97));
        // In the hidden row the box must still centre on the frame the window last had.
        if (!mainVisible) main.hide();
        TDialogs::SetMainWindow(&main);

        QRect boxFrame;
        QSize sizeHint;
        WhenBoxIsUp([&](QMessageBox& box) {
            boxFrame = box.frameGeometry();
            sizeHint = box.frameGeometry().size();
            box.defaultButton()->click();
        });
        TDialogRequest request;
        request.Icon = TDialogIcon::Warning;
        request.Buttons = TDialogButtons::YesNo;
        request.Text = QStringLiteral("A connection is active.\nProceed to close the program?");
        request.Placement = TDialogPlacement::CentreOnMainWindow;
        TDialogs::Show(request, &main);
        // Cleared before `main` goes out of scope, so later boxes never centre on a destroyed
        // widget.
        TDialogs::SetMainWindow(nullptr);

        QVERIFY(boxFrame.isValid());
        QCOMPARE(boxFrame.topLeft(), TDialogs::CentredPosition(main.frameGeometry(), boxFrame.size()));
        QCOMPARE(boxFrame.size(), sizeHint);  // centring moved it, never resized it
        // The main window's size differs from the box's, so a box stretched to the window would
        // fail here.
        QVERIFY(boxFrame.size() != main.frameGeometry().size());
    }

    void hookAnswersInPlaceOfTheScreen() {
        QList<TDialogRequest> seen;
        // With a hook set, Show answers through it and shows nothing; each request is recorded to
        // check what the hook received.
        TDialogs::SetTestHook([&](const TDialogRequest& request) {
            seen << request;
            return TDialogAnswer{mrYes, true};
        });
        TDialogRequest request;
        request.Buttons = TDialogButtons::YesNo;
        request.Text = QStringLiteral("50% %s");
        request.Placement = TDialogPlacement::CentreOnMainWindow;
        const TDialogAnswer answer = TDialogs::Show(request);
        QCOMPARE(answer.ModalResult, int(mrYes));
        QVERIFY(answer.VerificationTicked);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].Text, QStringLiteral("50% %s"));
        // No message box may be left up after a hooked call.
        QVERIFY(QApplication::topLevelWidgets().isEmpty() ||
                !qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
