/*
 * Checks AppSettings against a real settings.json in a temporary directory: what it reads, what it
 * writes and when it says that something changed. The tests usually open the settings, change them
 * through the setters, and then compare the object, the text on disk and a second object opened on
 * the same directory. Where it matters whether a call counts as a change, a QSignalSpy counts the
 * changed signal. init() empties the directory before each test and data row, so no test depends
 * on files left by another.
 */
#include "data/settings.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tarvelo;

namespace {

// The file is closed and flushed when the local QFile goes away, so the content is on disk once
// this returns. A failed QVERIFY leaves only this helper; the calling test goes on.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A missing file and an empty one both read as an empty array. Tests that need to tell them apart
// use QFile::exists.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/settings.json"); }

private slots:
    // Qt Test runs this before each test function and each data row.
    // damagedFileToldOnceWhoeverReadsFirst also calls it by hand to start over halfway.
    void init()
    {
        QDir directory(dir.path());
        // Hidden files are listed too, so that nothing left beside settings.json, such as a
        // .damaged copy, reaches the next test.
        for (const QString& name : directory.entryList(QDir::Files | QDir::Hidden))
            directory.remove(name);
    }

    void defaultsWithoutFile()
    {
        auto settings = AppSettings::open(dir.path());
        QCOMPARE(settings->displayName(), QString());
        QCOMPARE(settings->serverOrigin(), QString::fromLatin1(defaultServerOrigin));
        QVERIFY(!settings->phone());
        QVERIFY(!settings->phoneVia());
        QVERIFY(!settings->contactsAllowed());
        // Opening alone must not create the file; it appears with the first real change.
        QVERIFY(!QFile::exists(path()));
    }

    // The first four rows are no JSON object at all. The others are valid objects with one member
    // of the wrong type, and they name the server a.example: since the test expects the default
    // server, one bad member must make the whole file count as damaged, not just that member.
    void damagedFilesGiveDefaults_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("array") << QByteArray(R"(["x"])");
        QTest::newRow("string") << QByteArray(R"("x")");
        QTest::newRow("broken object") << QByteArray(R"({"displayName":"Аня",)");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("name is a number") << QByteArray(R"({"displayName":5,"serverOrigin":"a.example"})");
        QTest::newRow("phone is an object") << QByteArray(R"({"serverOrigin":"a.example","phone":{}})");
        QTest::newRow("contactsAllowed is text") << QByteArray(R"({"serverOrigin":"a.example","contactsAllowed":"yes"})");
        // A null is damage for this member, whereas readsAndKeepsWhatIsThere expects a null
        // displayName to be read as an empty name.
        QTest::newRow("contactsAllowed is null") << QByteArray(R"({"serverOrigin":"a.example","contactsAllowed":null})");
        QTest::newRow("keepInTray is a number") << QByteArray(R"({"serverOrigin":"a.example","keepInTray":0})");
        QTest::newRow("microphone is text") << QByteArray(R"({"serverOrigin":"a.example","microphone":"mic"})");
        QTest::newRow("speaker without id") << QByteArray(R"({"serverOrigin":"a.example","speaker":{"name":"USB"}})");
        QTest::newRow("camera id is a number") << QByteArray(R"({"serverOrigin":"a.example","camera":{"id":3,"name":"C"}})");
    }

    void damagedFilesGiveDefaults()
    {
        QFETCH(QByteArray, content);
        writeFile(path(), content);
        auto settings = AppSettings::open(dir.path());
        QCOMPARE(settings->displayName(), QString());
        QCOMPARE(settings->serverOrigin(), QString::fromLatin1(defaultServerOrigin));
        QVERIFY(!settings->phone());
        QCOMPARE(readFile(path()), content); // left as it is until the next write
        // …and a copy kept aside before that write, reported once.
        QCOMPARE(settings->keptDamagedCopy(), std::optional<QString>(path() + QStringLiteral(".damaged")));
        // settings.json is still damaged at this point, so the second object reads the same bad
        // content. It must stay silent because the copy has already been made and told.
        QVERIFY(!AppSettings::open(dir.path())->keptDamagedCopy());
        settings->update(QStringLiteral("Аня"));
        // The update has replaced settings.json by now, so the original bytes can only be found in
        // the copy.
        QCOMPARE(readFile(path() + QStringLiteral(".damaged")), content);
    }

    // Whichever run reads a damaged file first, the user is told once: a run that never asks
    // (tarvelo-cli whoami) keeps nothing and leaves the notice to the next; a change made
    // before the question still keeps the copy and has it told.
    void damagedFileToldOnceWhoeverReadsFirst()
    {
        const QByteArray damaged(R"({"displayName":5})");
        const std::optional<QString> copy(path() + QStringLiteral(".damaged"));
        writeFile(path(), damaged);
        // The object is gone at the end of this statement without keptDamagedCopy() having been
        // called, so no copy may exist yet.
        AppSettings::open(dir.path()); // read, never asked
        QVERIFY(!QFile::exists(*copy));
        QCOMPARE(AppSettings::open(dir.path())->keptDamagedCopy(), copy);
        QVERIFY(!AppSettings::open(dir.path())->keptDamagedCopy());

        // The second half needs a directory without the .damaged copy made above; with it in
        // place, the damage would count as already told.
        init();
        writeFile(path(), damaged);
        auto settings = AppSettings::open(dir.path());
        // This time the write comes before the question, so update() itself has to save the
        // damaged bytes before it replaces them.
        settings->update(QStringLiteral("Аня"));
        QCOMPARE(readFile(*copy), damaged);
        QCOMPARE(settings->keptDamagedCopy(), copy);
        QVERIFY(!AppSettings::open(dir.path())->keptDamagedCopy());
    }

    // The application and tarvelo-cli change one profile's settings: both changes stay.
    void twoWritersOnOneFileKeepBoth()
    {
        // Both objects are opened before either one writes, so cli starts out without the name
        // that app saves next.
        auto app = AppSettings::open(dir.path());
        auto cli = AppSettings::open(dir.path());
        app->update(QStringLiteral("Аня"), QStringLiteral("calls.example"));
        // Writing out only what cli read at its opening would wipe the name and the server. The
        // checks below need the setter to take in the file's present content first, and the next
        // line shows that cli's own view is refreshed as well.
        cli->setPhone(QStringLiteral("+79131234567"), QStringLiteral("code"));
        QCOMPARE(cli->displayName(), QStringLiteral("Аня"));
        auto reopened = AppSettings::open(dir.path());
        QCOMPARE(reopened->displayName(), QStringLiteral("Аня"));
        QCOMPARE(reopened->serverOrigin(), QStringLiteral("calls.example"));
        QCOMPARE(reopened->phone(), std::optional<QString>(QStringLiteral("+79131234567")));
    }

    void readsAndKeepsWhatIsThere()
    {
        // None of this counts as damage: a null name, a phoneVia without a phone, and a member
        // that the settings do not know.
        writeFile(path(), R"({"displayName":null,"serverOrigin":"calls.example:444","phoneVia":"code","contactsAllowed":true,"extra":1})");
        auto settings = AppSettings::open(dir.path());
        QCOMPARE(settings->displayName(), QString());
        QCOMPARE(settings->serverOrigin(), QStringLiteral("calls.example:444"));
        QVERIFY(!settings->phone());
        QCOMPARE(settings->phoneVia().value_or(QString()), QStringLiteral("code"));
        QVERIFY(settings->contactsAllowed());

        settings->update(QStringLiteral("Аня"));
        // Compares the exact text, which fixes the order of the members and the compact form.
        // Updating only the name leaves the server as it was, and the unknown member is not
        // written back.
        QCOMPARE(QString::fromUtf8(readFile(path())),
                 QStringLiteral(R"({"displayName":"Аня","serverOrigin":"calls.example:444","phoneVia":"code","contactsAllowed":true})"));
    }

    // On unless the user turned it off; only "off" is written, so files that never changed it
    // stay as they were.
    void keepInTrayRules()
    {
        auto settings = AppSettings::open(dir.path());
        QVERIFY(settings->keepInTray());
        QSignalSpy changed(settings.get(), &AppSettings::changed);
        // The value is already in force through the default, so there must be neither a signal nor
        // a file.
        settings->setKeepInTray(true);
        QCOMPARE(changed.count(), 0);
        QVERIFY(!QFile::exists(path()));

        settings->setKeepInTray(false);
        QCOMPARE(changed.count(), 1);
        QVERIFY(QString::fromUtf8(readFile(path())).endsWith(QStringLiteral(R"("contactsAllowed":false,"keepInTray":false})")));
        QVERIFY(!AppSettings::open(dir.path())->keepInTray());

        // Going back to the default does write, because the member has to disappear from the file.
        settings->setKeepInTray(true);
        QVERIFY(!QString::fromUtf8(readFile(path())).contains(QStringLiteral("keepInTray")));
        QVERIFY(AppSettings::open(dir.path())->keepInTray());
    }

    // A chosen device is kept with its name; the system default is no member at all, so files of
    // builds without device choices read as before and give the default.
    void deviceChoices()
    {
        writeFile(path(), R"({"displayName":"Аня","serverOrigin":"calls.example","contactsAllowed":false})");
        auto settings = AppSettings::open(dir.path());
        for (DeviceKind kind : {DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera})
            QVERIFY(!settings->device(kind));
        QSignalSpy changed(settings.get(), &AppSettings::changed);

        const ChosenDevice headset{QStringLiteral("pulsesrc:usb.headset"), QStringLiteral("Гарнитура USB")};
        settings->setDevice(DeviceKind::microphone, headset);
        // An empty name is allowed for a chosen device and is written as an empty text; only the
        // id has to be there, as the damaged rows show.
        settings->setDevice(DeviceKind::camera, ChosenDevice{QStringLiteral("v4l2src:/dev/video2"), QString()});
        QCOMPARE(changed.count(), 2);
        // The members come in a fixed order, microphone before camera, and the speaker that was
        // never chosen leaves no trace.
        QCOMPARE(QString::fromUtf8(readFile(path())),
                 QStringLiteral(R"({"displayName":"Аня","serverOrigin":"calls.example","contactsAllowed":false,)"
                                R"("microphone":{"id":"pulsesrc:usb.headset","name":"Гарнитура USB"},)"
                                R"("camera":{"id":"v4l2src:/dev/video2","name":""}})"));

        auto reopened = AppSettings::open(dir.path());
        QCOMPARE(reopened->device(DeviceKind::microphone), std::optional<ChosenDevice>(headset));
        QVERIFY(!reopened->device(DeviceKind::speaker));
        QCOMPARE(reopened->device(DeviceKind::camera)->id, QStringLiteral("v4l2src:/dev/video2"));
        QVERIFY(!reopened->keptDamagedCopy());

        // The same choice again changes nothing; the default again removes the member.
        QFile::remove(path());
        settings->setDevice(DeviceKind::microphone, headset);
        QCOMPARE(changed.count(), 2);
        // The file was removed just before the repeated call, so its absence proves that nothing
        // was written.
        QVERIFY(!QFile::exists(path()));
        settings->setDevice(DeviceKind::microphone, std::nullopt);
        QCOMPARE(changed.count(), 3);
        QVERIFY(!readFile(path()).contains("microphone"));
        // There was no file to read before this write, so the camera can only have come from the
        // object in memory.
        QVERIFY(readFile(path()).contains("camera"));
    }

    void updateRules()
    {
        auto settings = AppSettings::open(dir.path());
        QSignalSpy changed(settings.get(), &AppSettings::changed);
        settings->update(QStringLiteral("Борис"), QStringLiteral("srv.example"));
        // An empty name is a real value that clears the old one, while the server argument left
        // out keeps srv.example.
        settings->update(QString());
        QCOMPARE(changed.count(), 2);
        auto reopened = AppSettings::open(dir.path());
        QCOMPARE(reopened->displayName(), QString());
        QCOMPARE(reopened->serverOrigin(), QStringLiteral("srv.example"));
    }

    void setPhoneRules()
    {
        auto settings = AppSettings::open(dir.path());
        QSignalSpy changed(settings.get(), &AppSettings::changed);
        settings->setPhone(QStringLiteral("+79131234567"), QStringLiteral("telegram"));
        QCOMPARE(changed.count(), 1);
        // The name, the server and contactsAllowed are written even though nobody set them; the
        // phone and its channel stand between the server and contactsAllowed.
        QCOMPARE(QString::fromUtf8(readFile(path())),
                 QStringLiteral(R"({"displayName":"","serverOrigin":"%1","phone":"+79131234567","phoneVia":"telegram","contactsAllowed":false})")
                     .arg(QString::fromLatin1(defaultServerOrigin)));

        // The same phone and channel again: nobody is told and nothing is written.
        QFile::remove(path());
        settings->setPhone(QStringLiteral("+79131234567"), QStringLiteral("telegram"));
        QCOMPARE(changed.count(), 1);
        QVERIFY(!QFile::exists(path()));

        // No phone clears the channel whatever it says.
        settings->setPhone(std::nullopt, QStringLiteral("code"));
        QCOMPARE(changed.count(), 2);
        QVERIFY(!settings->phoneVia());
        // The text "phone" is also part of "phoneVia", so this one check covers both members.
        QVERIFY(!readFile(path()).contains("phone"));
    }

    void lastWriteWins()
    {
        auto settings = AppSettings::open(dir.path());
        // A listener that changes the settings again while the first change is being written.
        bool nested = false;
        // Sender and receiver are the same object, so the listener runs directly inside the first
        // update(), before that call returns. The inner update() emits the signal again, and
        // without the nested flag the two would call each other without end.
        connect(settings.get(), &AppSettings::changed, settings.get(), [&] {
            if (!nested) {
                nested = true;
                settings->update(QStringLiteral("второе"));
            }
        });
        settings->update(QStringLiteral("первое"));
        QCOMPARE(settings->displayName(), QStringLiteral("второе"));
        QCOMPARE(AppSettings::open(dir.path())->displayName(), QStringLiteral("второе"));
        // Fifty quick writes in a row, from "0" to "49"; the file must end up with the last one.
        for (int i = 0; i < 50; ++i)
            settings->update(QString::number(i));
        QCOMPARE(AppSettings::open(dir.path())->displayName(), QStringLiteral("49"));
        QVERIFY(!QFile::exists(path() + QStringLiteral(".tmp")));
    }

    void writeFailureReachesTheCaller()
    {
        // A directory of its own, because removing the shared one would break the tests that
        // follow.
        QTemporaryDir gone;
        auto settings = AppSettings::open(gone.path());
        // Removed only after the opening, so that the failure happens in the write.
        gone.remove();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, settings->update(QStringLiteral("x")));
        // The failed write does not undo the change in memory.
        QCOMPARE(settings->displayName(), QStringLiteral("x"));
    }
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "test_settings.moc"
