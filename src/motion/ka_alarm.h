#pragma once
// The signal tower: red, yellow and green lamps and a buzzer on digital outputs of the motion
// card. Set switches all four at once; a buzzer switched on is switched off again by a timer
// after the length that the option machine_buzz chooses.
#include <cstdint>
#include <memory>

class CBotAlarm {
 public:
  CBotAlarm();
  virtual ~CBotAlarm();
  CBotAlarm(const CBotAlarm&) = delete;
  CBotAlarm& operator=(const CBotAlarm&) = delete;

  // One output each, channel read from the configuration at every call; the card's result
  // code. The lamps need the card bound (std::bad_function_call otherwise); the buzzer does
  // nothing while it is not.
  virtual int Red(bool on);
  virtual int Yellow(bool on);
  virtual int Green(bool on);
  virtual int Buzz(bool on);

  // All four outputs; replaces any pending buzzer timer. Returns 0.
  int Set(bool red, bool yellow, bool green, bool buzz);
  // Everything off, without the lock and leaving a pending buzzer timer alone. Returns 0.
  int Off();
  // Everything off and the buzzer timer cancelled. Returns 0.
  int Close();

 private:
  // The timer's side of the object: the buzzer timer and a pointer back, which the destructor
  // clears, so a late timer finds nothing to switch.
  struct buzzer;
  std::shared_ptr<buzzer> buzzer_;
};
