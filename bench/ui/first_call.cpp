// The first call of a process: the time from making its engine to its offer (a voice call;
// what the caller waits for before the callee rings), and the callee's time from the offer to
// its answer, with the engines' warm-up (CallEngine::prepare) started LEAD milliseconds before
// the call, or not at all (LEAD -1: the call starts it itself, as when nothing announced it).
// The application starts the warm-up on the first sign of a call (a call button under the
// pointer or the keyboard, a contact's screen, an incoming offer); this says what such a lead
// leaves to the first call. One call per process: the warm-up is once per process.
//
//   tests/call/with-pulse build/bench/ui/bench_ui_first_call LEAD      (TARVELO_MEDIA=test is set here)
#include "call/call_engine.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTextStream>
#include <QThread>

using namespace tarvelo;

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("TARVELO_MEDIA"))
        qputenv("TARVELO_MEDIA", "test");
    QCoreApplication app(argc, argv);
    const int lead = argc > 1 ? QByteArray(argv[1]).toInt() : -1;
    if (lead >= 0) {
        CallEngine::prepare();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < lead)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QElapsedTimer clock;
    clock.start();
    auto caller = std::make_unique<CallEngine>(QList<IceServer>());
    auto callee = std::make_unique<CallEngine>(QList<IceServer>());
    QCoro::waitFor(caller->start(false));
    const QString offer = QCoro::waitFor(caller->createOffer());
    const qint64 offered = clock.elapsed();
    clock.restart();
    QCoro::waitFor(callee->start(false));
    QCoro::waitFor(callee->createAnswer(offer));
    const qint64 answered = clock.elapsed();
    QTextStream(stdout) << "lead " << lead << " ms: offer after " << offered << " ms, answer after " << answered << " ms\n";
    QCoro::waitFor(caller->dispose());
    QCoro::waitFor(callee->dispose());
    return 0;
}
