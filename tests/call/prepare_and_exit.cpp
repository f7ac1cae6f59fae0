// Starts the engines' warm-up and ends the given number of milliseconds later, as an
// application closed right after its start does. test_call_engine runs it and expects a normal
// exit with code 0.
#include "call/call_engine.h"

#include <QCoreApplication>
#include <QThread>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    tarvelo::CallEngine::prepare();
    if (argc > 1)
        QThread::msleep(QByteArray(argv[1]).toULong());
    return 0;
}
