#pragma once

#include <QThread>

#include <functional>

namespace morvane {

// A reusable worker: its body runs on its own thread each time it is started, and its
// end notification (QThread::finished) reaches receivers of the UI thread through their
// event queue, after everything the body posted to them. Starting it while the body
// still runs does nothing. The owner stops the body (by its own flag) before the worker
// is destroyed; the destructor waits for it.
class WorkerThread : public QThread {
    Q_OBJECT
  public:
    explicit WorkerThread(std::function<void()> body, QObject* parent = nullptr)
        : QThread(parent), m_body(std::move(body)) {}
    ~WorkerThread() override { wait(); }

  protected:
    void run() override {
        try {
            m_body();
        } catch (...) {
            // Nothing may leave a worker; the body reports its own failures.
        }
    }

  private:
    std::function<void()> m_body;
};

}  // namespace morvane
