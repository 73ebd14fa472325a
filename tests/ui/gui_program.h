#pragma once
// The real program in this process: its start-up function runs on tq05ex (no PLC) with the API
// off, on the offscreen platform, in a home of the test's own, and a test's steps run inside its
// event loop as an operator's would: items found by object name, clicked with the mouse at their
// centres, keys typed into the window, actions triggered, pictures of the window saved.
//
// The start-up runs once per process (CTest runs each test alone, through the launcher that
// starts the stand-ins).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QVariant>

#include <boost/filesystem/path.hpp>

#include "support/test_env.h"

class QObject;
class QQmlApplicationEngine;
class QQuickItem;


namespace ui_test {

// The build folder's test-artefacts/ui/, where the pictures go.
boost::filesystem::path artefact_folder();

// Whether no single colour covers more than 95% of the picture.
bool not_blank(const QImage& picture);
// Whether some pixel lies within `tolerance` of the colour on every channel.
bool has_colour(const QImage& picture, const QColor& colour, int tolerance = 24);

// Lines of a Qt log whose message (after " -> ") begins with the text.
int log_count(const std::string& log, const std::string& message);
// The messages of those lines, in order.
std::vector<std::string> log_messages(const std::string& log, const std::string& message);

// The steps' side of a running program: everything here runs on the GUI thread.
class window_driver {
 public:
  // The engine's newest root window (a reload makes a new one), given the size of the machine's
  // screen when first seen.
  QQuickWindow* window() const;
  QQmlApplicationEngine* engine() const { return engine_; }
  // A context property's object ("proxy", "head", "about", ...).
  QObject* context_object(const char* name) const;

  // The first object of that name in the current window, its items, popups and actions.
  QObject* find(const QString& name) const;
  QQuickItem* item(const QString& name) const;
  // A property of a named object; an invalid value when there is no such object.
  QVariant value(const QString& name, const char* property) const;
  QString text(const QString& name) const { return value(name, "text").toString(); }

  // Runs the event loop until the condition holds; false after the (scaled) bound.
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(60));
  // Waits until the Qt log holds at least `count` lines whose message begins with the text.
  bool wait_log(const std::string& message, int count = 1, std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::string qt_log() const;

  // A left click at the item's centre; fails the test when the item is missing.
  void click(const QString& name);
  // Types a key (with modifiers) or a text into the window's focused item. The key's release goes
  // to the window it was pressed in or, when the press has destroyed it (the reload key), where a
  // keyboard's goes: to the window that has the focus.
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  void type(const QString& text);
  // Triggers a named action through its object, as its menu entry or key would.
  void trigger(const QString& name);
  // Gives the window the focus, as keys need.
  bool activate();

  // The window's picture, saved as <name>.png under the artefact folder.
  QImage grab(const std::string& name);

  // Ends the program by the Exit action, or by closing the window; the steps return after it.
  void exit_by_action();
  void close_window();
  bool ended() const { return ended_; }

 private:
  friend class gui_program;
  QQmlApplicationEngine* engine_ = nullptr;
  mutable QPointer<QQuickWindow> fitted_;
  std::string qt_log_path_;
  bool ended_ = false;
};

class gui_program {
 public:
  gui_program();
  gui_program(const gui_program&) = delete;
  gui_program& operator=(const gui_program&) = delete;

  // The folders of this test: the home folder (scripts), the temporary folder.
  boost::filesystem::path home() const { return home_.home(); }
  boost::filesystem::path tmp() const { return home_.root() / "tmp"; }
  // Writes the brand start script of the home folder.
  void start_script(const std::string& lua) const;

  // Runs the start-up function with `steps` called inside its event loop once the main window
  // exists; when the steps return without ending the program (a failed assertion), the program
  // is asked to quit. Returns the start-up function's result.
  int run(const std::function<void(window_driver&)>& steps);

  std::string qt_log() const;
  std::string program_log() const;

 private:
  test_home home_{"tq05ex"};
  window_driver driver_;
};

// A file whose presence releases a start script that waits for it (see gated_start_script).
class script_gate {
 public:
  explicit script_gate(boost::filesystem::path file) : file_(std::move(file)) {}
  ~script_gate() { open(); }
  void open() const;
  const boost::filesystem::path& file() const { return file_; }

 private:
  boost::filesystem::path file_;
};

// A start script that waits until the gate's file exists.
std::string gated_start_script(const script_gate& gate);

}  // namespace ui_test
