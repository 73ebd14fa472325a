#include "gui_program.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QtQml>
#include <QtTest/QTest>

#include <boost/filesystem/operations.hpp>

#include "program.h"
#include "support/picture.h"
#include "support/process.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace ui_test {

namespace {

// The build folder: the test program lies in its bin/, as the program does.
fs::path build_folder() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Hands the steps to the event loop of the application that the start-up function makes. A
// pre-routine runs when the application object is made; the call it posts runs once the loop
// serves events, and waits (on a timer, never blocking the loop) until the main window exists.
std::function<void()> pending_start;

void post_start() {
  if (pending_start) QMetaObject::invokeMethod(QCoreApplication::instance(), pending_start, Qt::QueuedConnection);
}

QQmlApplicationEngine* engine_of_windows() {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (auto* quick = qobject_cast<QQuickWindow*>(window))
      if (auto* engine = qobject_cast<QQmlApplicationEngine*>(qmlEngine(quick))) return engine;
  }
  return nullptr;
}

// Breadth first over objects, items and the window's content: actions are plain children of
// the window, pages hang below the loader, popups below the window's overlay.
QObject* search(QObject* root, const QString& name) {
  std::deque<QObject*> queue{root};
  std::unordered_set<QObject*> seen;
  while (!queue.empty()) {
    QObject* object = queue.front();
    queue.pop_front();
    if (!object || !seen.insert(object).second) continue;
    if (object->objectName() == name) return object;
    for (QObject* child : object->children()) queue.push_back(child);
    if (auto* item = qobject_cast<QQuickItem*>(object))
      for (QQuickItem* child : item->childItems()) queue.push_back(child);
    if (auto* window = qobject_cast<QQuickWindow*>(object)) queue.push_back(window->contentItem());
  }
  return nullptr;
}

}  // namespace

fs::path artefact_folder() {
  const fs::path folder = build_folder() / "test-artefacts" / "ui";
  fs::create_directories(folder);
  return folder;
}

bool not_blank(const QImage& picture) {
  if (picture.isNull()) return false;
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(image.width()) * image.height());
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    pixels.insert(pixels.end(), line, line + image.width());
  }
  return pixels_not_blank(pixels.data(), pixels.size());
}

bool has_colour(const QImage& picture, const QColor& colour, int tolerance) {
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if (std::abs(qRed(line[x]) - colour.red()) <= tolerance && std::abs(qGreen(line[x]) - colour.green()) <= tolerance &&
          std::abs(qBlue(line[x]) - colour.blue()) <= tolerance)
        return true;
  }
  return false;
}

std::vector<std::string> log_messages(const std::string& log, const std::string& message) {
  std::vector<std::string> found;
  const std::string marker = " -> " + message;
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const std::size_t begin = at + 4;
    found.push_back(log.substr(begin, log.find('\n', begin) - begin));
  }
  return found;
}

int log_count(const std::string& log, const std::string& message) {
  return static_cast<int>(log_messages(log, message).size());
}

QQuickWindow* window_driver::window() const {
  if (!engine_) return nullptr;
  const auto roots = engine_->rootObjects();
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    auto* window = qobject_cast<QQuickWindow*>(*it);
    if (!window) continue;
    if (window != fitted_) {
      // The offscreen screen is 800 x 600 and the window is maximised to it; the pages are laid
      // out for the machine's larger screen, where every button lies inside the window.
      fitted_ = window;
      window->setVisibility(QWindow::Windowed);
      window->setGeometry(0, 0, 1280, 1024);
    }
    return window;
  }
  return nullptr;
}

QObject* window_driver::context_object(const char* name) const {
  return engine_ ? engine_->rootContext()->contextProperty(QString::fromLatin1(name)).value<QObject*>() : nullptr;
}

QObject* window_driver::find(const QString& name) const {
  QQuickWindow* root = window();
  return root ? search(root, name) : nullptr;
}

QQuickItem* window_driver::item(const QString& name) const { return qobject_cast<QQuickItem*>(find(name)); }

QVariant window_driver::value(const QString& name, const char* property) const {
  QObject* object = find(name);
  return object ? object->property(property) : QVariant();
}

bool window_driver::wait(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + scaled(bound);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool window_driver::wait_log(const std::string& message, int count, std::chrono::milliseconds bound) {
  return wait([&] { return log_count(qt_log(), message) >= count; }, bound);
}

std::string window_driver::qt_log() const { return file_text_of(qt_log_path_); }

void window_driver::click(const QString& name) {
  QQuickItem* target = item(name);
  if (!target || !target->window()) {
    ADD_FAILURE() << "no item " << name.toStdString() << " to click";
    return;
  }
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QTest::mouseClick(target->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void window_driver::key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
  // Released in the window it was pressed in; a press that reloads the pages destroys that
  // window, and the release then goes where a keyboard's goes: to the window that has the focus.
  const QPointer<QQuickWindow> pressed_in = window();
  if (!pressed_in) {
    ADD_FAILURE() << "no window to type into";
    return;
  }
  QTest::keyPress(pressed_in.data(), key, modifiers);
  QWindow* release_in = pressed_in ? pressed_in.data() : QGuiApplication::focusWindow();
  if (release_in) QTest::keyRelease(release_in, key, modifiers);
}

void window_driver::type(const QString& text) {
  for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
}

void window_driver::trigger(const QString& name) {
  QObject* action = find(name);
  if (!action) {
    ADD_FAILURE() << "no action " << name.toStdString();
    return;
  }
  QMetaObject::invokeMethod(action, "trigger");
}

bool window_driver::activate() {
  QQuickWindow* root = window();
  if (!root) return false;
  root->requestActivate();
  return wait([root] { return QGuiApplication::focusWindow() == root; });
}

QImage window_driver::grab(const std::string& name) {
  QQuickWindow* root = window();
  if (!root) return QImage();
  // A frame drawn after the last change. The software scene graph on the offscreen platform
  // draws into the window's backing store, which the window's own grab cannot read back
  // (that grab is empty there); the screen's grab of the window reads it.
  int frames = 0;
  const auto connection = QObject::connect(root, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  root->update();
  EXPECT_TRUE(wait([&] { return frames > 0; })) << name;
  QObject::disconnect(connection);
  QImage picture = root->grabWindow();
  if (picture.isNull() && root->screen()) picture = root->screen()->grabWindow(root->winId()).toImage();
  EXPECT_TRUE(picture.save(QString::fromStdString((artefact_folder() / (name + ".png")).string()))) << name;
  return picture;
}

void window_driver::exit_by_action() {
  trigger(QStringLiteral("actionExit"));
  ended_ = true;
}

void window_driver::close_window() {
  // As the platform asks when the operator closes the window.
  QCloseEvent event;
  QCoreApplication::sendEvent(window(), &event);
  ended_ = true;
}

gui_program::gui_program() {
  scoped_env& env = home_.env();
  env.set("HOME", (home_.root() / "user").string());
  fs::create_directories(home_.root() / "user");
  env.set("XDG_RUNTIME_DIR", (home_.root() / "runtime").string());
  fs::create_directories(home_.root() / "runtime");
  fs::permissions(home_.root() / "runtime", fs::owner_all);
  // The QML files of the build's home folder; the scripts of this test's own.
  env.set("QUBEL_QT_PATH", build_folder().string());
  env.set("QT_QPA_PLATFORM", "offscreen");
  env.set("QT_QUICK_BACKEND", "software");
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  env.set("am_enable", "false");
  env.set("logger_severity", "0");
  driver_.qt_log_path_ = (tmp() / "kestrane-tq05ex" / "kestrane-tq05ex.log").string();
}

void gui_program::start_script(const std::string& lua) const {
  fs::create_directories(home() / "scripts");
  std::ofstream(((home() / "scripts") / "vtr.lua").string()) << lua;
}

int gui_program::run(const std::function<void(window_driver&)>& steps) {
  static bool started = false;
  if (started) {
    ADD_FAILURE() << "the start-up runs once per process: run each test alone (as CTest does)";
    return -1;
  }
  started = true;

  std::function<void()> attempt;
  attempt = [this, &steps, &attempt] {
    driver_.engine_ = engine_of_windows();
    if (!driver_.window()) {
      QTimer::singleShot(20, QCoreApplication::instance(), attempt);
      return;
    }
    steps(driver_);
    if (!driver_.ended_) QCoreApplication::quit();
  };
  pending_start = [&attempt] { attempt(); };
  qAddPreRoutine(post_start);

  std::string program = (build_folder() / "bin" / "tq05ex").string();
  std::vector<char*> argv{program.data(), nullptr};
  const int result = program_run(1, argv.data());
  pending_start = nullptr;
  return result;
}

std::string gui_program::qt_log() const { return driver_.qt_log(); }

std::string gui_program::program_log() const {
  std::string text;
  const fs::path logs = tmp() / "kestrane-tq05ex" / "logs";
  if (!fs::is_directory(logs)) return text;
  std::vector<fs::path> files(fs::directory_iterator(logs), fs::directory_iterator{});
  std::sort(files.begin(), files.end());
  for (const auto& file : files) text += file_text_of(file);
  return text;
}

void script_gate::open() const {
  if (!fs::exists(file_)) std::ofstream(file_.string()) << "open\n";
}

std::string gated_start_script(const script_gate& gate) {
  return "while true do\n"
         "  local f = io.open(\"" + gate.file().string() + "\")\n"
         "  if f then f:close() break end\n"
         "  sleep(10)\n"
         "end\n";
}

}  // namespace ui_test
