// The real program in process on the offscreen platform, used as an operator uses it: a failed
// and a good initialisation, the CPK page's buttons, the tool bar's actions, the reload key,
// quitting by the Exit action or by closing the window, and what the operator may press while
// the machine is still coming up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>

#include "core/machine_models.h"
#include "gui_program.h"
#include "world.h"

namespace {

using ui_test::gui_program;
using ui_test::log_count;
using ui_test::window_driver;

constexpr auto kMachineBound = std::chrono::seconds(120);

std::vector<std::string> lines_of(const QString& text) {
  std::vector<std::string> lines;
  for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) lines.push_back(line.toStdString());
  return lines;
}

bool enabled(window_driver& ui, const char* name) { return ui.value(name, "enabled").toBool(); }

// How many times the program log shows the sequence entered.
std::size_t entries(const std::string& log, const std::string& sequence) {
  std::size_t count = 0;
  const std::string marker = "Entered into:" + sequence + "\n";
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++count;
  return count;
}

// The start-up function's end after an operator's quit: one quit notice in the Qt log, the
// page's uninitialisation task and the program's own final one (each enters the pair once), and
// the program log closing with its farewell.
void expect_orderly_end(const gui_program& program, int result) {
  EXPECT_EQ(result, 0);
  const std::string qt_log = program.qt_log();
  EXPECT_EQ(log_count(qt_log, "About to quit."), 1) << qt_log;
  const std::string log = program.program_log();
  EXPECT_EQ(entries(log, "qubel_uninit_pair"), 2u) << log;
  const auto last = log.rfind("Goodbye from Kestrane(r)-TQ!");
  ASSERT_NE(last, std::string::npos) << log;
  EXPECT_EQ(log.find('\n', last), log.size() - 1) << log.substr(last);
}

// The footer as the operator reads it, for a failure's message: the task's name, then the
// status's type, title and detail.
std::string footer_text(window_driver& ui) {
  return (ui.text("footerName") + " | " + ui.text("footerType") + " | " + ui.text("footerTitle") + " | " +
          ui.text("footerDetail"))
      .toStdString();
}

// The body's page once its loader has loaded the named file.
bool body_shows(window_driver& ui, const char* file) {
  QObject* loader = ui.find("bodyLoader");
  return loader && loader->property("status").toInt() == 1 &&
         loader->property("source").toUrl().toString().endsWith(QString::fromLatin1(file));
}

TEST(ProgramGui, FailedInitialisationLeavesTheBlankPageWithTheFailureInTheFooter) {
  gui_program program;
  program.start_script("this is not lua (\n");
  const int result = program.run([](window_driver& ui) {
    // The failed task posts the title, the detail and the type one after the other: the footer
    // shows the failure once all three have been handled, not when the title has.
    ASSERT_TRUE(ui.wait([&] {
      return ui.text("footerTitle") == "Std Exception" && ui.text("footerType") == "-1" &&
             ui.text("footerDetail").startsWith("lua: error: ");
    }, kMachineBound)) << footer_text(ui);
    EXPECT_EQ(ui.text("blankText"), "Loading");
    EXPECT_TRUE(body_shows(ui, "ui/Blank.qml"));
    EXPECT_EQ(ui.text("labelStatus"), "I...");
    EXPECT_EQ(ui.text("footerName"), "Initializing");

    struct state_case {
      const char* name;
      bool enabled;
    };
    const state_case states[] = {{"actionExit", true},   {"actionReload", true}, {"buttonReload", true},
                                 {"actionProbe", false}, {"buttonProbe", false}, {"actionHome", false},
                                 {"buttonHome", false},  {"actionPage", false},  {"actionAbout", false},
                                 {"actionInit", false}};
    for (const auto& s : states) EXPECT_EQ(enabled(ui, s.name), s.enabled) << s.name;

    const QImage blank = ui.grab("blank");
    EXPECT_TRUE(ui_test::not_blank(blank));
    EXPECT_TRUE(ui_test::has_colour(blank, QColor(Qt::magenta)));
    EXPECT_EQ(log_count(ui.qt_log(), "init pass."), 0);
    ui.exit_by_action();
  });
  expect_orderly_end(program, result);
}

TEST(ProgramGui, GoodInitialisationShowsTheCpkPage) {
  gui_program program;
  const int result = program.run([](window_driver& ui) {
    ASSERT_TRUE(ui.wait_log("init pass.", 1, kMachineBound)) << ui.qt_log();
    ASSERT_TRUE(ui.wait([&] { return body_shows(ui, "cpk/Cpk.qml"); }));
    const std::string log = ui.qt_log();
    EXPECT_EQ(log_count(log, "bot init."), 1);
    // The blank page, then the CPK page.
    const auto loaded = ui_test::log_messages(log, "Loaded ");
    ASSERT_EQ(loaded.size(), 2u) << log;
    EXPECT_TRUE(QString::fromStdString(loaded[1]).endsWith("cpk/Cpk.qml")) << loaded[1];

    QString model;
    QMetaObject::invokeMethod(ui.context_object("machine"), "machine_model", Q_RETURN_ARG(QString, model));
    EXPECT_EQ(model, "kestrane-tq05ex");
    const QString source = ui.find("bodyLoader")->property("source").toUrl().toString();
    EXPECT_EQ(ui.window()->title(), model + " " + source);
    EXPECT_TRUE(source.endsWith("cpk/Cpk.qml")) << source.toStdString();
    EXPECT_EQ(ui.text("labelStatus"), "[S1/M8]");

    struct text_case {
      const char* name;
      const char* text;
    };
    const text_case texts[] = {{"buttonRear", "Rear"},     {"buttonLeft", "Left"},     {"buttonRight", "Right"},
                               {"buttonFront", "Front"},   {"buttonSpot", "Spot"},     {"buttonSave", "Save"},
                               {"buttonSingle", "Single"}, {"buttonStart", "Start"},   {"buttonStop", "Stop"},
                               {"buttonClear", "Clear"},   {"buttonUpdate", "Update"}, {"buttonTrain", "Train"},
                               {"buttonCalc", "Calc"},     {"fieldLsl", "-3"},         {"fieldUsl", "3"}};
    for (const auto& t : texts) EXPECT_EQ(ui.text(t.name), t.text) << t.name;
    EXPECT_EQ(ui.value("countDown", "value").toInt(), 100);

    // The template row shows the vision object's size (longs) as text.
    QObject* vision = ui.context_object("vision");
    ASSERT_NE(vision, nullptr);
    EXPECT_EQ(ui.text("fieldWidth").toStdString(), std::to_string(vision->property("templ_x").toLongLong()));
    EXPECT_EQ(ui.text("fieldHeight").toStdString(), std::to_string(vision->property("templ_y").toLongLong()));
    EXPECT_EQ(ui.qt_log().find("Cannot assign"), std::string::npos) << ui.qt_log();

    for (const char* image : {"captureImage", "templImage"}) {
      SCOPED_TRACE(image);
      EXPECT_TRUE(ui.wait([&] { return ui.value(image, "status").toInt() == 1; }));  // Image.Ready
      QQuickItem* item = ui.item(image);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->width(), 256);
      EXPECT_EQ(item->height(), 256);
      EXPECT_TRUE(item->isVisible());
    }
    // Headless as on a display, the tool bars are indigo behind their white text.
    const QImage cpk = ui.grab("cpk");
    EXPECT_TRUE(ui_test::not_blank(cpk));
    for (const char* bar : {"toolBar", "footerBar"}) {
      QQuickItem* item = ui.item(bar);
      ASSERT_NE(item, nullptr) << bar;
      const QImage strip = cpk.copy(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toRect());
      EXPECT_TRUE(ui_test::has_colour(strip, QColor(0x3f, 0x51, 0xb5), 0)) << bar;
      EXPECT_TRUE(ui_test::has_colour(strip, QColor(Qt::white), 0)) << bar;
    }
    ui.exit_by_action();
  });
  expect_orderly_end(program, result);
}

// The vision on the CPK page, with the camera sent over a socket where it was taught: the
// carried camera's picture shows the socket's mark where the stand-ins' world puts it, and the
// measurement says how far that is; the page's picture is kept with the others.
TEST(ProgramGui, TheVisionShowsTheSocketsMarkWhereTheWorldPutsIt) {
  gui_program program;
  const int result = program.run([](window_driver& ui) {
    ASSERT_TRUE(ui.wait_log("Probing stopped.", 1, kMachineBound)) << ui.qt_log();
    ASSERT_TRUE(ui.wait([&] { return body_shows(ui, "cpk/Cpk.qml"); }));
    const char* path = std::getenv("KESTRANE_WORLD");
    ASSERT_NE(path, nullptr) << "the launcher names the world";
    const simworld::world world(path);
    std::optional<simworld::place> socket;
    for (const auto& p : world.places())
      if (!socket && p.name.rfind("A1_", 0) == 0) socket = p;
    ASSERT_TRUE(socket);
    double scale = 0;
    for (const model_row& row : model_rows())
      if (std::string("tq05ex") == row.designator) scale = std::atof(row.template_scale);
    ASSERT_GT(scale, 0);

    QObject* head = ui.context_object("head");
    ASSERT_NE(head, nullptr);
    const double x = socket->taught[0], y = socket->taught[1];
    QMetaObject::invokeMethod(head, "cam_to", Q_ARG(double, x), Q_ARG(double, y));
    EXPECT_TRUE(ui.wait([&] {
      return std::abs(head->property("x").toDouble() - x) < 1e-3 && std::abs(head->property("y").toDouble() - y) < 1e-3;
    }, kMachineBound)) << head->property("x").toDouble() << ", " << head->property("y").toDouble();

    QObject* vision = ui.context_object("vision");
    ASSERT_NE(vision, nullptr);
    const double dx = (x - socket->truth[0]) / scale, dy = (y - socket->truth[1]) / scale;
    // The socket's pattern (what the pattern menu's "Socket" does), then a measurement.
    QMetaObject::invokeMethod(vision, "activateCamera", Q_ARG(long, 5));
    EXPECT_TRUE(ui.wait([&] { return vision->property("scenario").toLongLong() == 5; }, kMachineBound))
        << vision->property("scenario").toLongLong();
    ui.click("buttonCalc");
    EXPECT_TRUE(ui.wait([&] {
      return vision->property("r").toBool() && std::abs(vision->property("x").toDouble() - dx) < 1.0 &&
             std::abs(vision->property("y").toDouble() - dy) < 1.0;
    }, std::chrono::seconds(30))) << vision->property("x").toDouble() << ", " << vision->property("y").toDouble() << " for "
                       << dx << ", " << dy << " (" << socket->name << ")";
    // The picture: the capture shows the dark mark on white. The image may be ready before the
    // measured frame has replaced the one shown before it, so the page is drawn until it shows.
    EXPECT_TRUE(ui.wait([&] { return ui.value("captureImage", "status").toInt() == 1; }));
    QQuickItem* capture = ui.item("captureImage");
    ASSERT_NE(capture, nullptr);
    bool dark = false, white = false;
    EXPECT_TRUE(ui.wait([&] {
      const QImage page = ui.grab("vision-socket");
      const QImage shown = page.copy(capture->mapRectToScene(QRectF(0, 0, capture->width(), capture->height())).toRect());
      dark = ui_test::has_colour(shown, QColor(10, 10, 10), 40);
      white = ui_test::has_colour(shown, QColor(Qt::white), 40);
      return dark && white;
    }, kMachineBound)) << "dark mark " << dark << ", white " << white;
    ui.exit_by_action();
  });
  expect_orderly_end(program, result);
}

TEST(ProgramGui, CpkPageAndToolBarAnswerTheOperator) {
  gui_program program;
  const int result = program.run([](window_driver& ui) {
    ASSERT_TRUE(ui.wait_log("Probing stopped.", 1, kMachineBound)) << ui.qt_log();
    ASSERT_TRUE(ui.wait([&] { return body_shows(ui, "cpk/Cpk.qml"); }));

    // The pad moves the head by the tumbler's step.
    QObject* head = ui.context_object("head");
    ASSERT_NE(head, nullptr);
    QObject* tumbler = ui.find("knobTumbler");
    ASSERT_NE(tumbler, nullptr);
    tumbler->setProperty("currentIndex", 2);
    EXPECT_EQ(ui.text("knobStepIndex"), "2");
    const double x0 = head->property("x").toDouble();
    ui.click("buttonRight");
    EXPECT_TRUE(ui.wait([&] { return std::abs(head->property("x").toDouble() - (x0 - 10)) < 1e-6; }, kMachineBound))
        << x0 << " -> " << head->property("x").toDouble();
    EXPECT_TRUE(ui.wait([&] { return std::abs(ui.text("labelHeadX").toDouble() - (x0 - 10)) < 1e-6; }))
        << ui.text("labelHeadX").toStdString();

    // The camera over the mark, a template of 64 x 48, two single measurements: the table.
    QObject* vision = ui.context_object("vision");
    ASSERT_NE(vision, nullptr);
    ui.click("buttonSpot");
    for (const auto& [field, text] : {std::pair{"fieldWidth", "64"}, std::pair{"fieldHeight", "48"}}) {
      ui.click(field);  // takes the focus and selects the old text, which typing replaces
      ui.type(text);
      EXPECT_EQ(ui.text(field), text);
    }
    ui.click("buttonUpdate");
    EXPECT_TRUE(ui.wait([&] {
      return vision->property("templ_x").toInt() == 64 && vision->property("templ_y").toInt() == 48;
    }));
    ui.click("buttonTrain");
    // The trained template's size comes back into the fields.
    EXPECT_TRUE(ui.wait([&] {
      const qlonglong w = vision->property("templ_x").toLongLong(), h = vision->property("templ_y").toLongLong();
      return w > 0 && ui.text("fieldWidth") == QString::number(w) && ui.text("fieldHeight") == QString::number(h);
    })) << ui.text("fieldWidth").toStdString() << " x " << ui.text("fieldHeight").toStdString();
    ui.click("buttonSingle");
    EXPECT_TRUE(ui.wait([&] { return ui.text("cpkText") == "at least 2 samples."; }, kMachineBound))
        << ui.text("cpkText").toStdString();
    ui.click("buttonSingle");
    EXPECT_TRUE(ui.wait([&] { return ui.text("cpkText").contains("axis, lsl, usl"); }, kMachineBound))
        << ui.text("cpkText").toStdString();
    const auto table = lines_of(ui.text("cpkText"));
    ASSERT_EQ(table.size(), 6u) << ui.text("cpkText").toStdString();
    EXPECT_EQ(table[0], "index, id, x, y, a, q, r");
    EXPECT_EQ(table[1].rfind("0, ", 0), 0u) << table[1];
    EXPECT_EQ(table[2].rfind("1, ", 0), 0u) << table[2];
    EXPECT_EQ(table[3], "axis, lsl, usl, sigma, cpl, cpu, cp, cpk");
    EXPECT_EQ(table[4].rfind("x,-3.00,3.00,", 0), 0u) << table[4];
    EXPECT_EQ(table[5].rfind("y,-3.00,3.00,", 0), 0u) << table[5];
    ui.click("buttonClear");
    EXPECT_EQ(ui.text("cpkText"), "");

    // The tool bar's buttons start their tasks.
    ui.click("buttonHome");
    EXPECT_TRUE(ui.wait([&] { return ui.text("footerName") == "Homing"; }, kMachineBound));
    ui.click("buttonProbe");
    EXPECT_TRUE(ui.wait_log("Probing started.", 2, kMachineBound));
    EXPECT_TRUE(ui.wait_log("Probing stopped.", 2, kMachineBound));

    // The About action: the seven captions over the machine's identity.
    ui.trigger("actionAbout");
    ASSERT_TRUE(ui.wait([&] { return body_shows(ui, "About.qml"); }));
    QObject* about = ui.context_object("about");
    ASSERT_NE(about, nullptr);
    struct about_case {
      const char* name;
      QString value;
    };
    const about_case rows[] = {{"Product", "Automated Programming Machine"},
                               {"Company", about->property("machine_vendor").toString()},
                               {"Model", about->property("machine_model").toString()},
                               {"Date", about->property("date").toString()},
                               {"Time", about->property("time").toString()},
                               {"Revision", about->property("revision").toString()},
                               {"Version", about->property("version").toString()}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(ui.text(QStringLiteral("caption") + row.name), row.name);
      EXPECT_EQ(ui.text(QStringLiteral("about") + row.name), row.value);
    }
    EXPECT_FALSE(about->property("machine_model").toString().isEmpty());
    EXPECT_TRUE(ui_test::not_blank(ui.grab("about")));

    // The Init action: the information page writes the footer.
    ui.trigger("actionInit");
    ASSERT_TRUE(ui.wait([&] { return body_shows(ui, "ui/Info.qml"); }));
    EXPECT_EQ(ui.text("infoText"), "Probing");
    EXPECT_TRUE(ui.wait([&] {
      return ui.text("footerType") == "100" && ui.text("footerTitle") == "101" && ui.text("footerDetail") == "102";
    })) << footer_text(ui);
    const QImage info = ui.grab("info");
    EXPECT_TRUE(ui_test::not_blank(info));
    EXPECT_TRUE(ui_test::has_colour(info, QColor(Qt::cyan)));
    ui.exit_by_action();
  });
  expect_orderly_end(program, result);
}



enum class quit_by { exit_action, closing_the_window };

std::ostream& operator<<(std::ostream& out, quit_by how) {
  return out << (how == quit_by::exit_action ? "the Exit action" : "closing the window");
}

class ProgramGuiQuit : public ::testing::TestWithParam<quit_by> {};

TEST_P(ProgramGuiQuit, ReloadKeyMakesANewWindowAndQuittingUninitialisesOnce) {
  gui_program program;
  const int result = program.run([](window_driver& ui) {
    ASSERT_TRUE(ui.wait_log("init pass.", 1, kMachineBound)) << ui.qt_log();
    const QPointer<QQuickWindow> first = ui.window();
    ASSERT_TRUE(ui.activate());
    ui.key(Qt::Key_F5);
    EXPECT_TRUE(ui.wait([&] { return first.isNull(); }));
    ASSERT_TRUE(ui.wait_log("init pass.", 2, kMachineBound)) << ui.qt_log();
    const std::string log = ui.qt_log();
    EXPECT_EQ(log_count(log, "destroying."), 1);
    EXPECT_EQ(log_count(log, "bot init."), 2);
    ASSERT_TRUE(ui.wait([&] { return body_shows(ui, "cpk/Cpk.qml"); }));
    if (GetParam() == quit_by::exit_action)
      ui.exit_by_action();
    else
      ui.close_window();
  });
  expect_orderly_end(program, result);
}

INSTANTIATE_TEST_SUITE_P(Quit, ProgramGuiQuit, ::testing::Values(quit_by::exit_action, quit_by::closing_the_window),
                         [](const auto& info) {
                           return info.param == quit_by::exit_action ? "ExitAction" : "ClosingTheWindow";
                         });

TEST(ProgramGui, WhileInitialisingOnlyExitAndReloadAnswerAndAReloadAsksAgain) {
  gui_program program;
  const ui_test::script_gate gate(program.home() / "go");
  program.start_script(ui_test::gated_start_script(gate));
  const int result = program.run([&](window_driver& ui) {
    // The initialisation holds in its start script until the gate opens; the gate opens however
    // the steps end, so that a failed step ends in the usual quit rather than one that interrupts
    // the script.
    const auto release = qScopeGuard([&] { gate.open(); });
    ASSERT_TRUE(ui.wait([&] { return ui.text("footerName") == "Initializing"; }, kMachineBound));
    for (const char* button : {"buttonHome", "buttonProbe"}) ui.click(button);
    for (const char* action : {"actionProbe", "actionHome", "actionPage", "actionAbout", "actionInit"})
      ui.trigger(action);
    EXPECT_TRUE(body_shows(ui, "ui/Blank.qml"));
    EXPECT_FALSE(ui.value("pageChooser", "opened").toBool());
    EXPECT_EQ(ui.text("labelStatus"), "I...");

    // The reload key asks for the initialisation again from a new window.
    const QPointer<QQuickWindow> first = ui.window();
    ASSERT_TRUE(ui.activate());
    ui.key(Qt::Key_F5);
    ASSERT_TRUE(ui.wait([&] { return first.isNull(); }));
    EXPECT_TRUE(ui.wait_log("bot init.", 2));
    EXPECT_EQ(log_count(ui.qt_log(), "destroying."), 1);
    EXPECT_EQ(ui.text("footerName"), "Initializing");
    EXPECT_EQ(ui.text("blankText"), "Loading");
    EXPECT_EQ(log_count(ui.qt_log(), "init pass."), 0);

    gate.open();
    EXPECT_TRUE(ui.wait_log("init pass.", 2, kMachineBound)) << ui.qt_log();
    EXPECT_TRUE(ui.wait_log("Probing stopped.", 2, kMachineBound)) << ui.qt_log();
    ui.exit_by_action();
  });
  expect_orderly_end(program, result);
  // Two initialisations, each followed by its probe; the disabled buttons started nothing.
  const std::string log = program.program_log();
  EXPECT_EQ(entries(log, "qubel_init"), 2u);
  EXPECT_EQ(entries(log, "qubel_probe_home"), 2u);
  EXPECT_EQ(entries(log, "qubel_direct_home"), 0u);
}

TEST(ProgramGui, ExitWhileProbingUninitialisesOnceAndEnds) {
  gui_program program;
  // Homing takes seconds instead of a tenth: the quit comes while the head is still probing.
  scoped_env slow;
  slow.set("CMMSIM_MOVE_TIME_SCALE", "20");
  const int result = program.run([](window_driver& ui) {
    ASSERT_TRUE(ui.wait_log("Probing started.", 1, kMachineBound)) << ui.qt_log();
    ui.exit_by_action();
  });
  expect_orderly_end(program, result);
  const std::string log = program.program_log();
  const auto probe = log.find("Entered into:qubel_probe_home\n");
  const auto release = log.find("Entered into:qubel_uninit_pair\n");
  ASSERT_NE(probe, std::string::npos);
  EXPECT_LT(probe, release);
}

}  // namespace
