/*
 * Checks that typed phone numbers are reduced to "+" and digits or rejected, and that the stored
 * form is spaced out for display. Each table slot feeds the test slot of the same name, one run
 * per row.
 */
#include "wire/phone.h"

#include <QTest>

using namespace tarvelo;

class PhoneTest : public QObject {
    Q_OBJECT

private slots:
    void normalize_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // empty: rejected
        QTest::newRow("trunk prefix 8") << "8 (913) 123-45-67" << "+79131234567";
        QTest::newRow("plus seven") << "+7 913 123 45 67" << "+79131234567";
        QTest::newRow("ten digits mobile") << "9131234567" << "+79131234567";
        QTest::newRow("ten digits moscow") << "4951234567" << "+74951234567";
        // Twelve digits starting 78 or 77 lose the second one: 789131234567 becomes 79131234567.
        QTest::newRow("12 digits 78") << "+7 8 913 123 45 67" << "+79131234567";
        QTest::newRow("12 digits 77") << "7 7 913 123 45 67" << "+79131234567";
        QTest::newRow("kazakhstan") << "+7 727 123 45 67" << "+77271234567";
        QTest::newRow("second digit 1") << "+7 123 456 78 90" << "";
        QTest::newRow("ten digits beginning 7") << "+7 913 123 45 6" << "";
        // The leading 8 turns into 7, giving 71234567890, which fails on its second digit like the
        // row above.
        QTest::newRow("8 becomes 71") << "81234567890" << "";
        QTest::newRow("toll free") << "8001234567" << "+78001234567";
        // Ten digits starting with 2 get no 7 in front, unlike those starting with 9, 4 or 8.
        QTest::newRow("ten digits beginning 2") << "2125550100" << "+2125550100";
        QTest::newRow("usa") << "+1 212 555 0100" << "+12125550100";
        QTest::newRow("germany") << "+49 30 1234567" << "+49301234567";
        QTest::newRow("seven digits") << "1234567" << "";
        QTest::newRow("sixteen digits") << "+123 4567 8901 23456" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("lone plus") << "+" << "";
        QTest::newRow("letters") << "abc" << "";
        QTest::newRow("non-ascii digits ignored") << "+7 ٩١٣ 913 123 45 67" << "+79131234567";
    }

    void normalize()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // A rejection becomes an empty string, matching the table's empty expectation.
        QCOMPARE(normalizePhone(input).value_or(QString()), expected);
    }

    void pretty_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("russian") << "+79131234567" << "+7 913 123-45-67";
        QTest::newRow("other country") << "+12125550100" << "+12125550100";
        // One digit short of the Russian pattern, so the input comes back unchanged.
        QTest::newRow("too short") << "+7913123456" << "+7913123456";
    }

    void pretty()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(prettyPhone(input), expected);
    }
};

QTEST_APPLESS_MAIN(PhoneTest)
#include "test_phone.moc"
