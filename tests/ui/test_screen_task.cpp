// The one way a screen's model waits on an operation: busy while it runs, a failure turned into
// the screen's text, and nothing of the model touched after the model is gone.
#include "ui/models/screen_task.h"

#include "async/detach.h"
#include "async/next_emission.h"

#include <QTest>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace tarvelo;

namespace {

// Holds an operation until `open` is emitted.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

// A screen's model: a busy mark and the signal that tells the screen.
class Model : public QObject {
    Q_OBJECT
public:
    bool busy = false;
    int notified = 0;
    std::optional<ScreenOutcome<int>> outcome;

    Model() { connect(this, &Model::changed, this, [this] { ++notified; }); }

    QCoro::Task<void> run(QCoro::Task<int> work, FailureText text)
    {
        QCoro::Task<ScreenOutcome<int>> running = screenTask(this, busy, &Model::changed, std::move(work), std::move(text));
        ScreenOutcome<int> result = co_await std::move(running);
        if (!result.modelGone)
            outcome = std::move(result);
    }

signals:
    void changed();
};

QCoro::Task<int> heldUntilOpened(Gate* gate, std::function<int()> finish)
{
    co_await nextEmission(gate, &Gate::opened);
    co_return finish();
}

FailureText serverCodes()
{
    return FailureText{QStringLiteral("Не получилось"), [](const SignalingError& refusal) { return QStringLiteral("отказ: ") + refusal.code; }};
}

} // namespace

class ScreenTaskTest : public QObject {
    Q_OBJECT

private slots:
    void outcomes_data()
    {
        QTest::addColumn<std::function<int()>>("finish");
        QTest::addColumn<bool>("withRefusalText");
        QTest::addColumn<std::optional<int>>("value");
        QTest::addColumn<std::optional<QString>>("error");
        const std::function<int()> succeeds = [] { return 7; };
        const std::function<int()> refused = []() -> int { throw SignalingError(QStringLiteral("bad-phone"), QStringLiteral("плохой номер")); };
        const std::function<int()> breaks = []() -> int { throw std::runtime_error("socket closed"); };
        QTest::newRow("value") << succeeds << true << std::optional<int>(7) << std::optional<QString>();
        QTest::newRow("refusal, its own text") << refused << true << std::optional<int>()
                                               << std::optional<QString>(QStringLiteral("отказ: bad-phone"));
        QTest::newRow("refusal, no text for it") << refused << false << std::optional<int>()
                                                 << std::optional<QString>(QStringLiteral("Не получилось"));
        QTest::newRow("any other failure") << breaks << true << std::optional<int>()
                                           << std::optional<QString>(QStringLiteral("Не получилось"));
    }

    void outcomes()
    {
        QFETCH(std::function<int()>, finish);
        QFETCH(bool, withRefusalText);
        QFETCH(std::optional<int>, value);
        QFETCH(std::optional<QString>, error);
        Gate gate;
        Model model;
        FailureText text = withRefusalText ? serverCodes() : FailureText{QStringLiteral("Не получилось")};
        detach(model.run(heldUntilOpened(&gate, finish), std::move(text)));
        // Busy while it runs, and the screen was told.
        QVERIFY(model.busy);
        QCOMPARE(model.notified, 1);
        QVERIFY(!model.outcome);

        emit gate.opened();
        QTRY_VERIFY(model.outcome.has_value());
        QVERIFY(!model.busy);
        QVERIFY(!model.outcome->modelGone);
        QCOMPARE(model.outcome->value, value);
        QCOMPARE(model.outcome->error, error);
    }

    // The screen closed while its operation ran: the operation ends without touching the model.
    void modelGoneWhileRunning()
    {
        Gate gate;
        auto model = std::make_unique<Model>();
        bool finished = false;
        // Awaited here rather than by the model, which is gone by the time it ends.
        auto watch = [](QCoro::Task<ScreenOutcome<int>> running, bool& done, bool& gone) -> QCoro::Task<> {
            const ScreenOutcome<int> outcome = co_await std::move(running);
            gone = outcome.modelGone;
            done = true;
        };
        bool gone = false;
        Model* raw = model.get();
        detach(watch(screenTask(raw, raw->busy, &Model::changed, heldUntilOpened(&gate, [] { return 1; }),
                                FailureText{QStringLiteral("Не получилось")}),
                     finished, gone));
        QVERIFY(raw->busy);
        model.reset();
        emit gate.opened();
        QTRY_VERIFY(finished);
        QVERIFY(gone);
    }
};

QTEST_MAIN(ScreenTaskTest)
#include "test_screen_task.moc"
