/*
 * Tests the viewer dialog TForm2 on its own and as the main window TForm1 opens it: designed
 * controls and window flags, layout on resize, line-by-line file loading, read-failure reporting,
 * and the View button in script and template modes. Tests that need a modal showing use
 * ViewerSession, which acts inside exec's nested loop through the viewer's Show event, then
 * presses OK, with a watchdog against a dialog that never closes. For the whole run the
 * application's dialogs go to one AnsweringDialogs, reset before each test, and address detection
 * queries a loopback HTTP server started in initTestCase.
 */
#include "address/lookup.h"
#include "common/testserver.h"
#include "look/look.h"
#include "viewer/tform2.h"
#include "window/application.h"
#include "window/dialogs.h"
#include "window/tform1.h"
#include "window/windowtest.h"

#include <QFile>
#include <QFontInfo>
#include <QPointer>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

using tolvane::app::Dialogs;
using tolvane::app::TForm1;
using tolvane::viewer::TForm2;
using tolvane::viewer::ViewerSource;
namespace address = tolvane::address;

namespace {

// A regular file, by its type, whose reading fails: the first page of the test's own
// memory is never mapped. It works for root too, whom no file mode stops.
const QString Unreadable = QStringLiteral("/proc/self/mem");

// What the viewer showed at one moment.
struct Snapshot
{
    // Memo1's plain text, where every line break reads as "\n" whatever the file used.
    QString text;
    bool templateEnabled = false;
    bool outputEnabled = false;
};

// Records the state at the moment of the call; the tests call it inside a showing, while the
// viewer is up, not after exec has returned.
Snapshot snapshot(const TForm2 &viewer)
{
    return {viewer.Memo1->toPlainText(), viewer.btnTemplate->isEnabled(),
            viewer.btnOutput->isEnabled()};
}

// Follows the viewer through its modal showings: once it is up, inside exec's own
// loop, runs `whileShown` (with the showing's number, from 0) and then presses OK.
// A viewer still open after that, or one that never closes, is closed by a watchdog
// so that no test hangs.
class ViewerSession : public QObject
{
public:
    // whileShown may be empty, and then each showing only presses OK; the session must exist
    // before the viewer is shown, since it works through the event filter installed here.
    ViewerSession(TForm2 *viewer, std::function<void(int)> whileShown)
        : m_viewer(viewer), m_whileShown(std::move(whileShown))
    {
        m_watchdog.setSingleShot(true);
        // The 20 s limit covers one showing: it restarts on each Show and stops on Hide.
        m_watchdog.setInterval(20000);
        connect(&m_watchdog, &QTimer::timeout, this, [this] {
            // done(Rejected) ends exec's loop so the caller returns; closedByWatchdog lets the
            // test fail on it instead of hanging.
            if (m_viewer->isVisible()) {
                closedByWatchdog = true;
                m_viewer->done(QDialog::Rejected);
            }
        });
        viewer->installEventFilter(this);
    }

    // Counts non-spontaneous Show events, one per showing by the program; the tests compare it
    // with the number of showings they expect.
    int showings = 0;
    bool closedByWatchdog = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Spontaneous Show events come from the window system rather than from show() or exec, and
        // are not counted.
        if (watched == m_viewer && event->type() == QEvent::Show && !event->spontaneous()) {
            // Post-increment: the first showing is numbered 0, and showings ends at their total.
            const int showing = showings++;
            m_watchdog.start();
            // A zero-delay timer runs the work after the Show event has been handled, inside
            // exec's nested loop, while the dialog is visible and modal.
            QTimer::singleShot(0, this, [this, showing] {
                if (m_whileShown)
                    m_whileShown(showing);
                // The callback may already have closed the viewer, as Space on OK does; OK is
                // clicked only when it is still shown.
                if (m_viewer->isVisible())
                    QTest::mouseClick(m_viewer->Button1, Qt::LeftButton);
            });
        } else if (watched == m_viewer && event->type() == QEvent::Hide) {
            m_watchdog.stop();
        }
        // The event is never consumed, so the viewer handles Show and Hide as usual.
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<TForm2> m_viewer;
    std::function<void(int)> m_whileShown;
    QTimer m_watchdog;
};

// QVERIFY and QCOMPARE return from this helper only, so the test goes on, but a failure to open or
// a short write is still recorded.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class TestTForm2 : public QObject
{
    Q_OBJECT

private:
    // Receives the application's dialog calls once installed by Dialogs::setInstance, recording
    // messages and open requests.
    windowtest::AnsweringDialogs m_dialogs;
    // Started once in initTestCase; its URLs choose the body and status of each answer.
    TestServer m_http{QStringLiteral("http_server.py")};

    // A main window with its viewer, as main makes them. Detection answers with a fixed
    // address from the loopback server; the output goes to `dir`.
    struct Windows
    {
        std::unique_ptr<TForm1> form1;
        std::unique_ptr<TForm2> form2;
    };

    // dir must outlive the returned windows, since OutputPath lies inside it.
    Windows makeWindows(const QTemporaryDir &dir)
    {
        Windows w;
        w.form1 = std::make_unique<TForm1>(QStringList{QStringLiteral("tolvane")});
        w.form1->setLookupServices(
            address::dynDnsService(m_http.url("/?body=x&status=500")),
            address::whatismyipService(m_http.url("/?body=Your+ip+is+198.51.100.250+")));
        w.form1->OutputPath = dir.filePath(QStringLiteral("out.tmp"));
        w.form1->cbRouter->setChecked(true);
        w.form1->RemoteHost->setText(QStringLiteral("ftp.example.org"));
        w.form1->Username->setText(QStringLiteral("me"));
        w.form1->Password->setText(QStringLiteral("secret"));
        w.form1->RemoteFile->setText(QStringLiteral("ip.js"));
        // Members are destroyed in reverse order, so form2 goes before form1.
        w.form2 = std::make_unique<TForm2>(w.form1.get());
        w.form1->setViewer(w.form2.get());
        // A fixed main-window position; the tests expect the viewer's frame at the main frame's
        // corner plus (20, 30).
        w.form1->move(120, 90);
        w.form1->show();
        return w;
    }

    static void useTemplate(TForm1 &form, const QString &path)
    {
        form.rbTemplate->setChecked(true);
        form.LocalFile->setText(path);
    }

    // A viewer of its own, reporting failures into `messages`.
    static std::unique_ptr<TForm2> makeViewer(QStringList &messages, ViewerSource &source)
    {
        auto viewer = std::make_unique<TForm2>();
        // The lambda returns a copy of the referenced source at each call, so changes to source
        // after this take effect on the next load; source and messages must outlive the viewer.
        viewer->setSource([&source] { return source; });
        viewer->setFailureHandler([&messages](const std::exception &failure) {
            messages << QString::fromLocal8Bit(failure.what());
        });
        return viewer;
    }

    // The exact text expected for a failed read of path.
    static QString readFailure(const QString &path)
    {
        return QStringLiteral("Cannot read file \"%1\". Input/output error").arg(path);
    }

private slots:
    void initTestCase()
    {
        // Installed before any window is made and removed in cleanupTestCase.
        Dialogs::setInstance(&m_dialogs);
        QVERIFY(m_http.start());
    }

    void cleanupTestCase() { Dialogs::setInstance(nullptr); }

    // Runs before every test function and every data row, so recorded messages, open requests and
    // answers never carry over.
    void init() { m_dialogs = windowtest::AnsweringDialogs(); }

    void controls_startInTheirDesignedState_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("enabled");

        // Each row's tag is the object name that the test looks up with findChild; Memo1's caption
        // column is its expected text.
        QTest::newRow("Memo1") << "QPlainTextEdit" << QRect(0, 0, 521, 339) << "" << true;
        QTest::newRow("btnTemplate")
            << "QPushButton" << QRect(68, 346, 85, 25) << "View Template" << true;
        QTest::newRow("btnOutput")
            << "QPushButton" << QRect(172, 346, 85, 25) << "View Refreshed" << false;
        QTest::newRow("Button1") << "QPushButton" << QRect(432, 346, 75, 25) << "OK" << true;
    }

    void controls_startInTheirDesignedState()
    {
        QFETCH(QString, kind);
        QFETCH(QRect, place);
        QFETCH(QString, caption);
        QFETCH(bool, enabled);

        TForm2 viewer;
        // findChild searches all descendants, so the parent check below is what proves the control
        // sits directly on the viewer.
        auto *widget = viewer.findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(widget);
        // The class name must match exactly; a subclass would fail.
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), kind);
        QCOMPARE(widget->parentWidget(), &viewer);
        QCOMPARE(widget->geometry(), place);
        QCOMPARE(widget->isEnabled(), enabled);
        if (auto *button = qobject_cast<QPushButton *>(widget)) {
            QCOMPARE(button->text(), caption);
            // Enter would otherwise press the focused button.
            QVERIFY(!button->autoDefault());
            QVERIFY(!button->isDefault());
            // The caption fits inside the button as the style draws it.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            // The contents rectangle is the room left inside the frame and margins; a failure
            // prints its width.
            const QRect room =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            QVERIFY2(button->fontMetrics().horizontalAdvance(caption) <= room.width(),
                     qPrintable(QString::number(room.width())));
        } else {
            // One empty line.
            QCOMPARE(viewer.Memo1->toPlainText(), caption);
            // An empty document still has one block, so 1 means no line at all.
            QCOMPARE(viewer.Memo1->document()->blockCount(), 1);
        }
    }

    void window_hasItsCaptionSizeAndLook()
    {
        TForm2 viewer;
        QCOMPARE(viewer.objectName(), QStringLiteral("Form2"));
        QCOMPARE(viewer.windowTitle(), QStringLiteral("Viewer"));
        // 529 x 409 with the designed frame around it.
        QCOMPARE(viewer.size(), QSize(521, 378));
        QCOMPARE(viewer.minimumSize(), QSize(0, 0));
        QCOMPARE(viewer.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

        const Qt::WindowFlags flags = viewer.windowFlags();
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        // Only the title hint may be set; a failure prints the offending flag in hex.
        for (Qt::WindowType hint :
             {Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint,
              Qt::WindowMaximizeButtonHint, Qt::WindowContextHelpButtonHint})
            QVERIFY2(!flags.testFlag(hint), qPrintable(QString::number(hint, 16)));

        QPlainTextEdit *memo = viewer.Memo1;
        QVERIFY(memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        const QFontInfo font(memo->font());
        QVERIFY2(font.fixedPitch(), qPrintable(font.family()));
        // Font matching may pick any one of these monospaced families.
        QVERIFY2(QStringList({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono"),
                              QStringLiteral("Cousine"), QStringLiteral("DejaVu Sans Mono")})
                     .contains(font.family()),
                 qPrintable(font.family()));
        // The size is checked in pixels, not points.
        QCOMPARE(font.pixelSize(), 12);
    }

    void resize_memoStretchesAndOkKeepsItsCornerDistance_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("larger") << QSize(700, 500);
        QTest::newRow("smaller") << QSize(300, 200);
    }

    void resize_memoStretchesAndOkKeepsItsCornerDistance()
    {
        QFETCH(QSize, size);
        QStringList messages;
        ViewerSource source;
        auto viewer = makeViewer(messages, source);
        viewer->show();
        QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
        // Resizing can be asynchronous on some window systems, so QTRY_COMPARE waits for it.
        viewer->resize(size);
        QTRY_COMPARE(viewer->size(), size);
        // For 700 x 500, dw = 179 and dh = 122: the memo becomes 700 x 461 and OK moves to (611,
        // 468); for 300 x 200 the memo is 300 x 161 and OK is at (211, 168).
        const int dw = size.width() - 521, dh = size.height() - 378;
        QCOMPARE(viewer->Memo1->geometry(), QRect(0, 0, 521 + dw, 339 + dh));
        QCOMPARE(viewer->btnTemplate->geometry(), QRect(68, 346, 85, 25));
        QCOMPARE(viewer->btnOutput->geometry(), QRect(172, 346, 85, 25));
        QCOMPARE(viewer->Button1->geometry(), QRect(432 + dw, 346 + dh, 75, 25));
        // The viewer is shown non-modally here, so OK just hides it; an empty messages list shows
        // nothing failed.
        viewer->Button1->click();
        QVERIFY(!viewer->isVisible());
        QVERIFY(messages.isEmpty());
    }

    void loadFile_showsTheFileLineByLine_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("lines");

        // A final line break leaves an empty last block, so "one\r\ntwo\r\n" gives three blocks;
        // an empty file still gives one.
        QTest::newRow("CR LF, the last line ended") << QByteArray("one\r\ntwo\r\n") << "one\ntwo\n"
                                                    << 3;
        QTest::newRow("LF, the last line open") << QByteArray("one\ntwo") << "one\ntwo" << 2;
        QTest::newRow("a lone CR") << QByteArray("one\rtwo") << "one\ntwo" << 2;
        QTest::newRow("empty file") << QByteArray() << "" << 1;
    }

    void loadFile_showsTheFileLineByLine()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QFETCH(int, lines);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        writeFile(path, bytes);
        TForm2 viewer;
        // Earlier text proves that loadFile replaces the contents rather than appending.
        viewer.Memo1->setPlainText(QStringLiteral("earlier\ntext"));
        viewer.loadFile(path);
        QCOMPARE(viewer.Memo1->toPlainText(), shown);
        QCOMPARE(viewer.Memo1->document()->blockCount(), lines);
    }

    void readFailure_isReportedAndTheButtonsFollowTheirHandler_data()
    {
        QTest::addColumn<QString>("button"); // empty: the failure is at showing
        QTest::addColumn<bool>("templateEnabled");
        QTest::addColumn<bool>("outputEnabled");

        // Both buttons are enabled before the failure (as after "View Template" and a new
        // showing), so that either switch shows.
        QTest::newRow("showing: previous text stays") << "" << true << true;
        QTest::newRow("View Template: buttons keep their state") << "btnTemplate" << true << true;
        QTest::newRow("View Refreshed: buttons have switched") << "btnOutput" << true << false;
    }

    void readFailure_isReportedAndTheButtonsFollowTheirHandler()
    {
        QFETCH(QString, button);
        QFETCH(bool, templateEnabled);
        QFETCH(bool, outputEnabled);

        QTemporaryDir dir;
        const QString good = dir.filePath(QStringLiteral("good.htm"));
        writeFile(good, "previous\r\n");
        QStringList messages;
        ViewerSource source{false, true, good, good};
        auto viewer = makeViewer(messages, source);
        viewer->show();
        QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
        // Loading the readable template shows "previous"; the next line re-enables View Template
        // so both buttons start enabled.
        QTest::mouseClick(viewer->btnTemplate, Qt::LeftButton);
        viewer->btnTemplate->setEnabled(true);
        QCOMPARE(messages, QStringList());
        QCOMPARE(viewer->Memo1->toPlainText(), QStringLiteral("previous\n"));

        // Both paths fail, so whichever file the showing or the button reads, the read is the
        // failing one.
        source.templatePath = source.outputPath = Unreadable;
        if (button.isEmpty()) {
            // Hiding the viewer first lets exec show it anew; the session is created after this,
            // so it never sees that hide.
            viewer->Button1->click();
            ViewerSession session(viewer.get(), nullptr);
            viewer->exec();
            QCOMPARE(session.showings, 1);
            QVERIFY(!session.closedByWatchdog);
        } else {
            QTest::mouseClick(viewer->findChild<QPushButton *>(button), Qt::LeftButton);
        }
        // Exactly one message: the failure is reported once.
        QCOMPARE(messages, QStringList{readFailure(Unreadable)});
        // The failed read leaves the earlier text in place.
        QCOMPARE(viewer->Memo1->toPlainText(), QStringLiteral("previous\n"));
        QCOMPARE(viewer->btnTemplate->isEnabled(), templateEnabled);
        QCOMPARE(viewer->btnOutput->isEnabled(), outputEnabled);
    }

    void view_scriptMode_showsTheScriptModallyBesideTheMainWindow()
    {
        QTemporaryDir dir;
        Windows w = makeWindows(dir);
        w.form1->RemoteFile->setText(QStringLiteral("index.js"));
        Snapshot seen;
        QPoint viewerAt, mainAt;
        bool modal = false;
        // Everything is captured inside the showing, since after exec returns the viewer is
        // neither shown nor modal.
        ViewerSession session(w.form2.get(), [&](int) {
            seen = snapshot(*w.form2);
            viewerAt = w.form2->frameGeometry().topLeft();
            mainAt = w.form1->frameGeometry().topLeft();
            modal = QApplication::activeModalWidget() == w.form2.get();
        });
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);

        QCOMPARE(session.showings, 1);
        QVERIFY(!session.closedByWatchdog);
        QVERIFY(!w.form2->isVisible());
        QVERIFY(modal);
        // The viewer's frame sits 20 px right of and 30 px below the main window's frame.
        QCOMPARE(viewerAt, mainAt + QPoint(20, 30));
        // The script as written, each CR LF a line break.
        QFile golden(QStringLiteral(TOLVANE_TEST_DATA "/script_comments.js"));
        QVERIFY(golden.open(QIODevice::ReadOnly));
        // The golden script holds its own address, replaced here by the one detection returns; CR
        // LF becomes "\n" as the memo reports it.
        const QString script =
            QString::fromLatin1(golden.readAll())
                .replace(QStringLiteral("203.0.113.7"), QStringLiteral("198.51.100.250"))
                .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        QCOMPARE(seen.text, script);
        QVERIFY(!seen.templateEnabled);
        QVERIFY(!seen.outputEnabled);
        QCOMPARE(m_dialogs.messages, QStringList());
    }

    void view_templateMode_switchesBetweenTemplateAndOutput()
    {
        QTemporaryDir dir;
        const QString page = dir.filePath(QStringLiteral("page.htm"));
        // Both {IP} and {ip} appear; the expected output shows each replaced by the address.
        writeFile(page, "<a href=\"http://{IP}:8080/\">home</a>\r\n<p>{ip}</p>\r\n");
        Windows w = makeWindows(dir);
        useTemplate(*w.form1, page);
        QList<Snapshot> seen;
        ViewerSession session(w.form2.get(), [&](int) {
            seen << snapshot(*w.form2);
            // Each click swaps the text and which of the two buttons is enabled, as the snapshots
            // below expect.
            QTest::mouseClick(w.form2->btnTemplate, Qt::LeftButton);
            seen << snapshot(*w.form2);
            QTest::mouseClick(w.form2->btnOutput, Qt::LeftButton);
            seen << snapshot(*w.form2);
        });
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);

        QCOMPARE(session.showings, 1);
        QVERIFY(!session.closedByWatchdog);
        QCOMPARE(seen.size(), 3);
        const QString output = QStringLiteral(
            "<a href=\"http://198.51.100.250:8080/\">home</a>\n<p>198.51.100.250</p>\n");
        const QString input =
            QStringLiteral("<a href=\"http://{IP}:8080/\">home</a>\n<p>{ip}</p>\n");
        QCOMPARE(seen[0].text, output);
        QVERIFY(seen[0].templateEnabled && !seen[0].outputEnabled);
        QCOMPARE(seen[1].text, input);
        QVERIFY(!seen[1].templateEnabled && seen[1].outputEnabled);
        QCOMPARE(seen[2].text, output);
        QVERIFY(seen[2].templateEnabled && !seen[2].outputEnabled);
        QCOMPARE(m_dialogs.messages, QStringList());
    }

    void view_doesNotOpen_data()
    {
        QTest::addColumn<QString>("templateName"); // empty: script mode
        QTest::addColumn<QString>("remoteFile");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("openRequests");

        // With no open answer the file dialog is cancelled; openRequests counts how often it was
        // asked for.
        QTest::newRow("template missing, dialog cancelled") << "gone.htm"
                                                            << "page.htm"
                                                            << "" << 1;
        QTest::newRow("template unreadable")
            << Unreadable << "page.htm" << readFailure(Unreadable) << 0;
        QTest::newRow("template mode, no remote name") << "page.htm"
                                                       << ""
                                                       << "" << 0;
        QTest::newRow("script mode, remote name .js") << ""
                                                      << ".js"
                                                      << "Remote filename is required." << 0;
    }

    void view_doesNotOpen()
    {
        QFETCH(QString, templateName);
        QFETCH(QString, remoteFile);
        QFETCH(QString, message);
        QFETCH(int, openRequests);

        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("page.htm")), "<p>{IP}</p>\r\n");
        Windows w = makeWindows(dir);
        if (!templateName.isEmpty())
            useTemplate(*w.form1, QDir(dir.path()).filePath(templateName));
        w.form1->RemoteFile->setText(remoteFile);
        // Clears any answer set before, so an open dialog is cancelled.
        m_dialogs.openAnswer.reset();
        ViewerSession session(w.form2.get(), nullptr);
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);

        // Zero showings: in every row the viewer never opens.
        QCOMPARE(session.showings, 0);
        QCOMPARE(m_dialogs.messages, message.isEmpty() ? QStringList() : QStringList{message});
        QCOMPARE(m_dialogs.openRequests.size(), openRequests);
    }

    void viewer_onlyOkCloses_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("key"); // 0: a close request from the window manager
        QTest::addColumn<bool>("closes");

        QTest::newRow("Escape in the text") << "Memo1" << int(Qt::Key_Escape) << false;
        QTest::newRow("Enter in the text") << "Memo1" << int(Qt::Key_Return) << false;
        QTest::newRow("Escape on OK") << "Button1" << int(Qt::Key_Escape) << false;
        QTest::newRow("Enter on OK") << "Button1" << int(Qt::Key_Return) << false;
        QTest::newRow("keypad Enter on OK") << "Button1" << int(Qt::Key_Enter) << false;
        QTest::newRow("Enter on View Template") << "btnTemplate" << int(Qt::Key_Return) << false;
        QTest::newRow("close request") << "" << 0 << false;
        QTest::newRow("Space on OK presses it") << "Button1" << int(Qt::Key_Space) << true;
    }

    void viewer_onlyOkCloses()
    {
        QFETCH(QString, target);
        QFETCH(int, key);
        QFETCH(bool, closes);

        QTemporaryDir dir;
        Windows w = makeWindows(dir);
        bool stillShown = false;
        ViewerSession session(w.form2.get(), [&](int) {
            // Key 0 stands for a window close request, sent here by close().
            if (key == 0) {
                w.form2->close();
            } else {
                auto *widget = w.form2->findChild<QWidget *>(target);
                widget->setFocus();
                QTest::keyClick(widget, Qt::Key(key));
            }
            // Read right after the key or close request, before the session presses OK.
            stillShown = w.form2->isVisible();
        });
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);

        QCOMPARE(session.showings, 1);
        QVERIFY(!session.closedByWatchdog);
        // Only Space on OK closes the viewer; in every other row it stays until the session's
        // click.
        QCOMPARE(stillShown, !closes);
        QVERIFY(!w.form2->isVisible());
    }

    void viewer_keepsSizeTextAndButtonsFromOneShowingToTheNext()
    {
        QTemporaryDir dir;
        const QString page = dir.filePath(QStringLiteral("page.htm"));
        writeFile(page, "<p>{IP}</p>\r\n");
        Windows w = makeWindows(dir);
        useTemplate(*w.form1, page);
        QList<Snapshot> seen;
        QList<QSize> sizes;
        QList<QPoint> offsets;
        ViewerSession session(w.form2.get(), [&](int showing) {
            seen << snapshot(*w.form2);
            sizes << w.form2->size();
            // Offsets are measured from the main window's frame, so they hold after the main
            // window moves.
            offsets << w.form2->frameGeometry().topLeft() - w.form1->frameGeometry().topLeft();
            if (showing == 0) {
                QTest::mouseClick(w.form2->btnTemplate, Qt::LeftButton);
                // Resized while shown; the later showings keep this size.
                w.form2->resize(600, 450);
            }
        });

        // 1. The template is left on show, at a new size.
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);
        // 2. Template mode again, from elsewhere: the output is shown anew, and "View
        // Refreshed" is still enabled from the first time.
        w.form1->move(200, 150);
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);
        // 3. Script mode where no output file can be written: the reason is shown, and
        // the viewer does not open on a file that is not the one asked for.
        w.form1->rbJSFile->setChecked(true);
        w.form1->RemoteFile->setText(QStringLiteral("ip.js"));
        // The directory does not exist, so the output cannot be created; this click gives a
        // message and no showing, hence three showings from four clicks.
        w.form1->OutputPath = dir.filePath(QStringLiteral("missing/out.tmp"));
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);
        QCOMPARE(m_dialogs.messages,
                 QStringList{QStringLiteral("Cannot create file \"%1\". No such file or directory")
                                 .arg(w.form1->OutputPath)});
        // 4. Script mode once more, the file written: the text is the script.
        w.form1->OutputPath = dir.filePath(QStringLiteral("out.tmp"));
        QTest::mouseClick(w.form1->btnView, Qt::LeftButton);

        QCOMPARE(session.showings, 3);
        QVERIFY(!session.closedByWatchdog);
        const QString output = QStringLiteral("<p>198.51.100.250</p>\n");
        QCOMPARE(seen[0].text, output);
        QVERIFY(seen[0].templateEnabled && !seen[0].outputEnabled);
        QCOMPARE(seen[1].text, output);
        QVERIFY(seen[1].templateEnabled && seen[1].outputEnabled);
        // The script is only checked for the address here, not against the golden file.
        QVERIFY(seen[2].text.contains(QStringLiteral("http://198.51.100.250:")));
        QVERIFY(!seen[2].templateEnabled && !seen[2].outputEnabled);
        // The size set during the first showing is kept for the later ones.
        QCOMPARE(sizes, (QList<QSize>{{521, 378}, {600, 450}, {600, 450}}));
        QCOMPARE(offsets, (QList<QPoint>{{20, 30}, {20, 30}, {20, 30}}));
    }
};

int main(int argc, char **argv)
{
    // The application and its look are set up before the test object, so every widget the tests
    // make has them.
    tolvane::app::Application app(argc, argv);
    tolvane::look::setUpApplication();
    TestTForm2 test;
    // qExec runs the private slots in order, each data-driven test once per row.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_tform2.moc"
