#pragma once

#include <QThread>
#include <atomic>
#include <functional>

namespace morvane {

// A reusable worker: `Body` runs on the worker's own thread, and QThread::finished
// reaches slots of UI objects queued, after every queued call the body made. Starting
// a worker that still runs does nothing; the destructor waits for a running body.
class WorkerThread : public QThread {
    Q_OBJECT
  public:
    explicit WorkerThread(const QString& name, QObject* parent = nullptr);
    ~WorkerThread() override;

    std::function<void()> Body;

    // False (and nothing started) while the body still runs.
    bool Start();

  protected:
    void run() override;

  private:
    std::atomic<bool> m_bodyDone{true};
};

}  // namespace morvane
