// The scanner's detection path without a camera: pictures with QR codes that this application
// draws (invites, transfer offers) or that come from elsewhere, read and judged as the scanner
// screen judges them.
#include "core/crypto/identity.h"
#include "data/invite.h"
#include "data/transfer.h"
#include "ui/components/qr_code.h"
#include "ui/models/camera_scanner.h"
#include "ui/shell/modules.h"

#include <QFile>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using namespace tarvelo;

namespace {

// Two calls give two different identities, so a test that compares against keys or a fingerprint
// later has to keep the one it got, as transferValueCarriesTheFingerprint does.
Identity newIdentity()
{
    return Identity::fromSeed(Identity::newSeed());
}

QString inviteText(const QString& name)
{
    return Invite::fromIdentity(newIdentity(), name).toUri();
}

// The identity and the token are dropped here, so callers can compare the whole text or look for a
// key in the result, but not check the values inside.
QString offerText()
{
    return IdentityTransfer::offerFor(newIdentity(), IdentityTransfer::newToken());
}

const QString foreignText = QStringLiteral("https://example.org/menu?table=12");

// Whether a library of this file name is mapped into this process now.
bool mapped(const QString& library)
{
    // A process's own memory map on Linux. If it cannot be opened the answer is false, which would
    // satisfy the "not yet mapped" checks but fail the "now mapped" ones.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    // The slash ties the match to the start of a file name, while the end stays open:
    // "libZXing.so" also matches a mapped "/usr/lib/libZXing.so.3".
    return QString::fromLatin1(maps.readAll()).contains(QLatin1Char('/') + library);
}

// A camera-like frame: grey noise-free background, each code scaled up and placed at its spot,
// and nothing in the middle where the aiming frame is.
QImage frameWith(const QList<std::pair<QString, QPoint>>& codes, QSize size = QSize(1280, 720), int moduleSize = 4)
{
    QImage frame(size, QImage::Format_RGB32);
    // A QImage made from a size and a format starts with undefined pixels, so the fill has to come
    // before anything is drawn.
    frame.fill(QColor(120, 126, 130));
    QPainter painter(&frame);
    for (const auto& [text, at] : codes) {
        const QImage code = qrCodeImage(text);
        // The target rectangle does the scaling: a 50 by 50 code picture covers 200 by 200 pixels
        // at the default moduleSize of 4. Whatever falls outside the frame is cut off, so callers
        // choose spots with enough room.
        painter.drawImage(QRect(at, code.size() * moduleSize), code);
    }
    return frame;
}

} // namespace

// Qt Test runs these slots in the order they are declared and in one process. The class has no
// fields, but libraries loaded by one test stay loaded for the next, so
// readerModuleOpensOnFirstRead must remain first. A slot ending in _data supplies the rows for its
// namesake.
class QrScanTest : public QObject {
    Q_OBJECT

private slots:
    // First: nothing has read a picture yet.
    void readerModuleOpensOnFirstRead()
    {
        // The variable counts as set even when its value is empty. missingReaderIsTold makes the
        // opposite check, so one of the two is skipped in any run.
        if (qEnvironmentVariableIsSet("TARVELO_TEST_NO_MODULES"))
            QSKIP("the modules are hidden in this run");
        // Checked before and after the read, so it is the read that must bring both libraries in.
        // Linking either one to the test directly would fail here.
        QVERIFY(!mapped(QStringLiteral("libtarvelo-qr-reader.so")));
        QVERIFY(!mapped(QStringLiteral("libZXing.so")));
        const QString invite = inviteText(QStringLiteral("Борис"));
        QCOMPARE(readQrCodes(frameWith({{invite, QPoint(100, 100)}})), QStringList{invite});
        QVERIFY(mapped(QStringLiteral("libtarvelo-qr-reader.so")));
        QVERIFY(mapped(QStringLiteral("libZXing.so")));
    }

    // Without the module (test_ui_qr_reader_missing): the scanner says so in a sentence, and a
    // picture given to it is not read and does not throw.
    void missingReaderIsTold()
    {
        if (!qEnvironmentVariableIsSet("TARVELO_TEST_NO_MODULES"))
            QSKIP("runs as test_ui_qr_reader_missing, with the modules hidden");
        const QString problem = qrReaderProblem();
        QVERIFY(problem.startsWith(QStringLiteral("Распознавание QR-кодов недоступно")));
        QVERIFY2(problem.contains(QStringLiteral("libtarvelo-qr-reader.so")), qPrintable(problem));
        QVERIFY(problem.contains(QStringLiteral("Переустановите Tarvelo")));
        // The pixels are left unset on purpose of no content: the exception has to come whatever
        // the picture holds.
        QVERIFY_THROWS_EXCEPTION(ModuleMissing, readQrCodes(QImage(8, 8, QImage::Format_RGB32)));

        const QString invite = inviteText(QStringLiteral("Борис"));
        CameraScanner scanner;
        // A plain QObject is enough as the output, because the missing reader must be reported
        // without any camera picture arriving.
        QObject output;
        scanner.setVideoOutput(&output);
        QCOMPARE(scanner.problem(), CameraProblem::noReader);
        QCOMPARE(scanner.problemText(), problem);
        // A second scanner that never gets an output, so its problem can come only from the
        // picture handed to it.
        CameraScanner fed;
        QSignalSpy accepted(&fed, &CameraScanner::accepted);
        fed.reportPicture(frameWith({{invite, QPoint(100, 100)}}));
        QCOMPARE(fed.problem(), CameraProblem::noReader);
        QCOMPARE(accepted.count(), 0);
    }

    // The offer row has the least room: 720 - 400 leaves 320 pixels below it, so at 4 pixels per
    // point its code picture may be at most 80 points high.
    void codesAnywhereInTheFrameAreRead_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QPoint>("at");
        QTest::newRow("invite in a corner") << inviteText(QStringLiteral("Анна Петрова")) << QPoint(8, 8);
        QTest::newRow("invite off centre") << inviteText(QString()) << QPoint(900, 380);
        QTest::newRow("transfer offer") << offerText() << QPoint(40, 400);
        QTest::newRow("foreign code") << foreignText << QPoint(600, 100);
    }

    void codesAnywhereInTheFrameAreRead()
    {
        QFETCH(QString, text);
        QFETCH(QPoint, at);
        QCOMPARE(readQrCodes(frameWith({{text, at}})), QStringList{text});
    }

    void twoCodesInOneFrameAreBothRead()
    {
        const QString invite = inviteText(QStringLiteral("Борис"));
        QStringList read = readQrCodes(frameWith({{foreignText, QPoint(20, 20)}, {invite, QPoint(760, 300)}}));
        // Both lists are sorted because the order in which codes are found in a frame is not part
        // of what is tested.
        read.sort();
        QStringList expected{foreignText, invite};
        expected.sort();
        QCOMPARE(read, expected);
    }

    void aFrameWithoutCodesReadsNothing()
    {
        QVERIFY(readQrCodes(frameWith({})).isEmpty());
        // A null image must give an empty list as well, not an exception.
        QVERIFY(readQrCodes(QImage()).isEmpty());
    }

    void drawnInviteDecodesToTheSameInvite()
    {
        const Identity identity = newIdentity();
        // The name mixes Cyrillic, spaces and characters with a meaning of their own in a URI, so
        // it survives only if toUri escapes what tryParse undoes.
        const Invite invite = Invite::fromIdentity(identity, QStringLiteral("Мария & Co = 100%"));
        const QStringList read = readQrCodes(frameWith({{invite.toUri(), QPoint(300, 100)}}, QSize(1280, 720), 3));
        // Guards the call to first() below: a failed QCOMPARE leaves the test function at once.
        QCOMPARE(read.size(), 1);
        QCOMPARE(Invite::tryParse(read.first()), std::optional<Invite>(invite));
    }

    // What the screen does with one detection report, in each mode.
    void decisionOnAReport_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("texts");
        // The name of an entry the accepted value must contain: "name" for an invite, "token" for
        // a transfer offer.
        QTest::addColumn<QString>("acceptedKey"); // "" when nothing is accepted
        QTest::addColumn<QString>("rejection");

        const QString invite = inviteText(QStringLiteral("Вера"));
        const QString offer = offerText();
        const int inviteMode = int(ScanExpecting::invite), transferMode = int(ScanExpecting::transfer);
        QTest::newRow("invite mode, invite") << inviteMode << QStringList{invite} << "name" << "";
        QTest::newRow("invite mode, transfer code")
            << inviteMode << QStringList{offer} << "" << "Это не приглашение Tarvelo";
        // A foreign text ahead of the right one in the same report must neither stop the search
        // nor leave a rejection behind.
        QTest::newRow("invite mode, foreign then invite") << inviteMode << QStringList{foreignText, invite} << "name" << "";
        QTest::newRow("invite mode, empty text skipped") << inviteMode << QStringList{QString(), invite} << "name" << "";
        QTest::newRow("transfer mode, offer") << transferMode << QStringList{offer} << "token" << "";
        QTest::newRow("transfer mode, invite")
            << transferMode << QStringList{invite} << "" << "Это не код переноса личности";
        QTest::newRow("transfer mode, foreign")
            << transferMode << QStringList{foreignText} << "" << "Это не код переноса личности";
    }

    void decisionOnAReport()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, texts);
        QFETCH(QString, acceptedKey);
        QFETCH(QString, rejection);
        // A new decision for each row, since it remembers both acceptance and rejection between
        // reports.
        ScanDecision decision{ScanExpecting(mode)};
        const auto accepted = decision.onDetect(texts);
        QCOMPARE(accepted.has_value(), !acceptedKey.isEmpty());
        if (accepted)
            QVERIFY(accepted->contains(acceptedKey));
        QCOMPARE(decision.handled(), accepted.has_value());
        QCOMPARE(decision.rejected().value_or(QString()), rejection);
    }

    void acceptsOnceAndKeepsTheRejection()
    {
        const Identity identity = newIdentity();
        const Invite invite = Invite::fromIdentity(identity, QStringLiteral("Глеб"));
        ScanDecision decision(ScanExpecting::invite);
        QVERIFY(!decision.onDetect({offerText()}));
        QCOMPARE(*decision.rejected(), QStringLiteral("Это не приглашение Tarvelo"));
        // Scanning goes on after a rejection; the right code is then accepted once.
        const auto value = decision.onDetect({invite.toUri()});
        QVERIFY(value);
        QCOMPARE(value->value("address").toString(), invite.address);
        QCOMPARE(value->value("boxAddress").toString(), invite.boxAddress);
        QCOMPARE(value->value("name").toString(), invite.name);
        // The same valid code now yields nothing, because the decision is already handled.
        QVERIFY(!decision.onDetect({invite.toUri()}));
        QCOMPARE(*decision.rejected(), QStringLiteral("Это не приглашение Tarvelo"));
    }

    void transferValueCarriesTheFingerprint()
    {
        const Identity receiver = newIdentity();
        // A fixed token in place of a new one, so the parsed value can be compared exactly.
        const QString offer = IdentityTransfer::offerFor(receiver, QStringLiteral("pass"));
        const auto value = ScanDecision::parse(ScanExpecting::transfer, offer);
        QVERIFY(value);
        QCOMPARE(value->value("token").toString(), QStringLiteral("pass"));
        QCOMPARE(value->value("fingerprint").toString(), QString::fromStdString(receiver.humanFingerprint()));
    }

    void cameraProblemTexts()
    {
        // No problem gives an empty text. The text for noReader is compared with qrReaderProblem
        // in missingReaderIsTold.
        QCOMPARE(cameraProblemText(CameraProblem::none), QString());
        QCOMPARE(cameraProblemText(CameraProblem::permissionDenied),
                 QStringLiteral("Нет доступа к камере. Разрешение можно дать в настройках телефона."));
        QCOMPARE(cameraProblemText(CameraProblem::unsupported),
                 QStringLiteral("На этом устройстве сканирование недоступно — добавьте контакт по ссылке."));
        QCOMPARE(cameraProblemText(CameraProblem::failed),
                 QStringLiteral("Камера не запустилась. Попробуйте добавить контакт по ссылке."));
    }
};

// Supplies main, which creates the application object and runs the slots. The moc output is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(QrScanTest)
#include "test_qr_scan.moc"
