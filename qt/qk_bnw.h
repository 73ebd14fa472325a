#pragma once
// The CPK run's object: starts the run on the engine and asks a run to pause. The pages have
// no path to it.
#include <QObject>

class QkBnw : public QObject {
  Q_OBJECT

 public:
  explicit QkBnw(QObject* parent = nullptr);

  // Starts the CPK run when the engine is idle; while a run is on it returns at once and
  // starts nothing (waiting for that run to end would hold the caller for the whole run).
  Q_INVOKABLE void bnw_cpk_start();
  // The run ends at its next check.
  Q_INVOKABLE void bnw_stop();
};

// The CPK run's body, on the engine thread: the camera to the head's zero position, then over
// the CPK mark, the mark's scenario in use and one calculation. Without the head, the mark or
// the vision object it raises BE_GENERIC {"info": "n/a"}.
void qk_cpk_run();
