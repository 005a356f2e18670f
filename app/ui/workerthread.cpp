#include "workerthread.h"

namespace morvane {

WorkerThread::WorkerThread(const QString& name, QObject* parent) : QThread(parent) {
    setObjectName(name);
}

WorkerThread::~WorkerThread() { wait(); }

bool WorkerThread::Start() {
    // finished() comes a moment before the thread has really ended: a restart from a
    // finished() slot is not refused for that, it waits for the last instructions.
    if (isRunning() && !m_bodyDone.load())
        return false;
    wait();
    m_bodyDone.store(false);
    start();
    return true;
}

void WorkerThread::run() {
    try {
        if (Body)
            Body();
    } catch (...) {
        // Nothing may leave a worker's run loop; the body reports its own failures.
    }
    m_bodyDone.store(true);
}

}  // namespace morvane
