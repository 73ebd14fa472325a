#pragma once
// The machine's one vision object: it binds what the machine is looking at (a scenario, such
// as the underside of a chip on a nozzle) to the camera and template that serve it. The machine
// instance makes it and publishes it through ka_vision(); the run, the pick validation, the
// service modes, the actions and the user interface select and release scenarios on it. This
// is its bare core: selecting and releasing a scenario and telling the listeners.
#include <mutex>
#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

class CKaVision : private boost::noncopyable {
 public:
  enum SCENARIO {
    none = 0,
    ng_corner = 1,
    rally_point = 2,
    identity = 3,
    footprint = 4,
    socket_cell = 5,
    input_cell = 6,
    output_cell = 7,
    ref_point = 8,
    bare_nozzle = 9,
    cpk_mark = 10,
  };

  CKaVision();
  virtual ~CKaVision();

  // Resets, then selects the scenario; returns 0. BE_GENERIC "no such scenario" for a value
  // outside the table.
  int Activate(int scenario);
  // Selects "none", then resets; returns 0.
  int Mute();

  // The name of the scenario bound last, "N/A" after a reset.
  std::string scenario_text_now();

 private:
  void UseScenario(int scenario);
  void Reset();

  std::string scenario_text;
  // Serialises the operations that change the binding.
  std::mutex op_mutex;
};

// The scenario's name; an empty text for a value outside the table.
std::string scenario_name(int scenario);

// Raised with the scenario every time one is bound.
extern boost::signals2::signal<void(CKaVision::SCENARIO)> vision_scenario_sig;
