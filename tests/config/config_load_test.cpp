/*
 * Takes the configuration file from its creation to the values in the global record. A value comes
 * from three layers, the later one winning: the model's default, the YAML file, then the
 * environment variable of the same name. The tests fill one or two layers, load, and read the
 * result through the conf_ accessors or conf_value_text. conf_init writes a missing file before
 * loading it, while conf_load_file fails without one. The test home comes first in each load,
 * since its model decides the file name and the defaults.
 */
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config/config_yaml.h"
#include "config_test_util.h"
#include "core/botex.h"
#include "support/log_capture.h"
#include "support/expect.h"

namespace fs = boost::filesystem;

TEST(ConfFile, FirstStartWritesTheTemplateAndLoadsIt) {
  struct model_case {
    const char* model;
    std::size_t bytes;
    const char* ng_tray_ord;
    const char* ng_tray_size;
  };
  // The tq02 rows prove that the written file is read back: 10 220 is the ng_tray_size of no
  // built-in record, so it can only come from the template.
  const model_case cases[] = {
      {"tq05a", 450, "0 0 0", "52 128"},
      {"tq02", 522, "-30 0 0", "10 220"},
      {"tq02m", 522, "-30 0 0", "10 220"},
      {"tq05ex", 450, "0 0 0", "52 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto home = conf_test_home(c.model);
    // conf_init leaves an existing file alone, so without this check the test could pass on an old
    // file.
    ASSERT_FALSE(fs::exists(conf_file_path()));
    conf_init();
    const std::string text = conf_read_text(conf_file_path());
    // The exact size pins the whole template: a changed comment or blank in it has to be followed
    // by a new number in the table.
    EXPECT_EQ(text.size(), c.bytes);
    // A write in text mode on Windows would put a carriage return before each line feed and change
    // the size.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The serial number is another value from the template: with an empty file it stays empty.
    EXPECT_EQ(conf_camera_carried_sn(), "ED0123456789");
    EXPECT_EQ(conf_ng_tray_ord(), c.ng_tray_ord);
    EXPECT_EQ(conf_ng_tray_size(), c.ng_tray_size);
    EXPECT_EQ(conf_reelin_if(), "ele");  // a commented key keeps its default
  }
}

TEST(ConfFile, FileNameCarriesTheModelSuffix) {
  auto home = conf_test_home("tq05ex");
  EXPECT_EQ(conf_file_path(), path_work() / "machine05ex.yaml");
  EXPECT_EQ(conf_dir(), path_work());
}

TEST(ConfFile, AnExistingFileIsNeverRewritten) {
  // An empty file counts as existing, and the broken one shows that the content is not parsed
  // before the decision to leave it.
  for (const std::string& existing : {std::string(), std::string("vendor: [unclosed\n")}) {
    auto home = conf_test_home();
    conf_write_text(conf_file_path(), existing);
    conf_write_default_file();
    EXPECT_EQ(conf_read_text(conf_file_path()), existing);
  }
}

TEST(ConfFile, InvalidYamlFailsTheLoad) {
  auto home = conf_test_home();
  conf_write_text(conf_file_path(), "vendor: [unclosed\n");
  EXPECT_THROW(conf_init(), YAML::Exception);
}

TEST(ConfFile, MissingFileAtLoadTime) {
  auto home = conf_test_home();
  // Unlike conf_init, conf_load_file does not create the template, so the missing file surfaces as
  // this exact text.
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { conf_load_file(); }), "YAML NOT FOUND.");
}

TEST(ConfFile, UncreatableWorkFolderIsReported) {
  auto home = conf_test_home();
  // A plain file where the work folder's parent should be.
  fs::remove_all(path_work());
  conf_write_text(path_work(), "not a folder");
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { conf_write_default_file(); }),
            "I cannot create this basic path: " + path_work().string());
}

TEST(ConfFile, EmptyOrCommentOnlyFileKeepsModelDefaults) {
  for (const char* text : {"", "# just a comment\n\n# another\n"}) {
    auto home = conf_test_home("tq07");
    log_capture logs;
    conf_load_text(text);
    // 20 is the value of tq07, where most other models have 40, so the defaults are those of the
    // home's model.
    EXPECT_EQ(conf_head_axis_y_pitch(), 20);
    EXPECT_EQ(conf_camera_carried_sn(), "");
    // A key taken from the file leaves a "YAML: " line in the log; none at all means that no
    // default was overridden.
    EXPECT_EQ(logs.count("YAML: "), 0);
  }
}

TEST(ConfFile, FileValuesByKeyType) {
  struct file_case {
    const char* yaml;
    const char* key;
    const char* text;
  };
  // Of a repeated key the first value wins. A key without a value is not treated as absent: a text
  // key takes the word null instead of keeping "Morvik". A list is shown joined by semicolons, so
  // "a;b c" is two elements, the second with a blank in it.
  const file_case cases[] = {
      {"vendor: Acme\n", "vendor", "Acme"},
      {"Vendor: Acme\n", "vendor", "Morvik"},  // case matters
      {"vendor: First\nvendor: Second\n", "vendor", "First"},
      {"vendor:\n", "vendor", "null"},
      {"fp0r_idle: 350\n", "fp0r_idle", "350"},
      {"safe_z: -2.5\n", "safe_z", "-2.5"},
      {"dock_at_exit: yes\n", "dock_at_exit", "true"},
      {"dock_at_exit: on\n", "dock_at_exit", "true"},
      {"dock_at_exit: True\n", "dock_at_exit", "true"},
      {"am_enable: off\n", "am_enable", "false"},
      {"addon_args: [a, b c]\n", "addon_args", "a;b c"},
      {"unknown_key: 5\n", "vendor", "Morvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto home = conf_test_home();
    conf_load_text(c.yaml);
    EXPECT_EQ(conf_value_text(c.key), c.text);
  }
}

TEST(ConfFile, ValueOfTheWrongTypeStopsTheLoadAtThatKey) {
  // A word, no value and a sequence all fail for a number, although a text key accepts the missing
  // value as "null".
  for (const char* bad : {"logger_severity: loud\n", "logger_severity:\n", "logger_severity: [1]\n"}) {
    SCOPED_TRACE(bad);
    auto home = conf_test_home();
    log_capture logs;
    // vendor comes before logger_severity in the record, cv_save after it.
    conf_write_text(conf_file_path(), std::string("vendor: Acme\ncv_save: none\n") + bad);
    EXPECT_THROW(conf_load_file(), YAML::BadConversion);
    EXPECT_EQ(conf_vendor(), "Acme");
    // cv_save stands before the bad line in the file and still keeps its default: keys are taken
    // in record order, not in file order, and what was read before the failure stays in the
    // record.
    EXPECT_EQ(conf_cv_save(), "all_stripped");
    // The line is logged before the conversion is tried, so the log names the key that stopped the
    // load.
    EXPECT_TRUE(logs.contains("YAML: logger_severity = "));
  }
}

TEST(ConfFile, ScalarTopLevelFails) {
  auto home = conf_test_home();
  conf_write_text(conf_file_path(), "just words\n");
  // Words alone are valid YAML but not a map of keys. An empty file, by contrast, loads without
  // error.
  EXPECT_THROW(conf_load_file(), YAML::Exception);
}

TEST(ConfEnv, EnvironmentOverridesTheFile) {
  auto home = conf_test_home();
  home->env().set("vendor", "EnvCo");
  home->env().set("logger_severity", "1");
  log_capture logs;
  conf_load_text("vendor: FileCo\n");
  EXPECT_EQ(conf_vendor(), "EnvCo");
  EXPECT_EQ(conf_logger_severity(), 1);
  EXPECT_EQ(conf_to_json()["vendor"].asString(), "EnvCo");

  const auto messages = logs.messages();
  // Gives the index of the first message containing the text, or -1 if there is none.
  auto at = [&](const std::string& text) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  // Needed before the comparison below: with the YAML line absent its index would be -1, and any
  // ENV line would pass as later.
  ASSERT_GE(at("YAML: vendor = FileCo"), 0);
  EXPECT_GT(at("ENV: vendor = EnvCo"), at("YAML: vendor = FileCo"));
}

TEST(ConfEnv, TextIsParsedByKeyType) {
  scoped_env env;
  const std::string name = "conf_env_probe";
  // The fallback -99 tells the two outcomes apart: a variable that is set but has no leading
  // number gives 0, and the fallback is left for one that is not set. "0x10" gives 0 because
  // reading stops at the x.
  auto int_of = [&](const char* text) {
    env.set(name, text);
    return conf_from_env<int32_t>(name, -99);
  };
  EXPECT_EQ(int_of("12abc"), 12);
  EXPECT_EQ(int_of(" 7"), 7);
  EXPECT_EQ(int_of("-3"), -3);
  EXPECT_EQ(int_of("abc"), 0);
  EXPECT_EQ(int_of("0x10"), 0);
  EXPECT_EQ(int_of(""), 0);

  env.set(name, "2.5mm");
  EXPECT_DOUBLE_EQ(conf_from_env<double>(name, -1.0), 2.5);
  env.set(name, "x");
  EXPECT_DOUBLE_EQ(conf_from_env<double>(name, -1.0), 0.0);

  // A text key takes only the first word, after skipping blanks. A value of blanks alone gives an
  // empty text, not the fallback.
  env.set(name, "  first second");
  EXPECT_EQ(conf_from_env<std::string>(name, "fallback"), "first");
  env.set(name, "   ");
  EXPECT_EQ(conf_from_env<std::string>(name, "fallback"), "");

  // Empty parts are kept, also at the end: "a;" has two elements.
  env.set(name, "a;;b");
  EXPECT_EQ(conf_from_env<conf_strings_t>(name, {}), (conf_strings_t{"a", "", "b"}));
  env.set(name, "a;");
  EXPECT_EQ(conf_from_env<conf_strings_t>(name, {}), (conf_strings_t{"a", ""}));

  // Only the beginning of the text has to match, after blanks and in lower case, so "trueish"
  // counts as true.
  const std::pair<const char*, bool> flags[] = {{"true", true},  {" false", false}, {"trueish", true},
                                                {"TRUE", false}, {"yes", false},    {"", false}};
  for (const auto& [text, expected] : flags) {
    env.set(name, text);
    // Anything but the two words keeps the value of the layer below.
    EXPECT_EQ(conf_from_env<bool>(name, false), expected) << text;
    // Read once more with the opposite fallback: true coming back shows that the value was kept,
    // not read as false.
    if (std::string(text) == "TRUE" || std::string(text) == "yes" || std::string(text).empty()) {
      EXPECT_TRUE(conf_from_env<bool>(name, true)) << text;
    }
  }

  // With the variable gone the second argument comes back unchanged.
  env.unset(name);
  EXPECT_EQ(conf_from_env<int32_t>(name, 42), 42);
  EXPECT_EQ(conf_from_env<std::string>(name, "kept"), "kept");
}

TEST(ConfEnv, StructuredKeysHaveNoEnvironmentLayer) {
  auto home = conf_test_home();
  home->env().set("status_code_map", "404: gone");
  home->env().set("AXIS_0", "VELOC_LIMIT: 1");
  home->env().set("clamp_plc_cmd", "x");
  home->env().set("mercurius_senario_gain", "cpk_mark: 1");
  // An empty file leaves the built-in tables in place, so any difference below could only come
  // from the variables: the velocity limit would be 1 instead of 400000, the gain 1 instead of 12.
  conf_load_text("");
  EXPECT_TRUE(conf_status_code_map().empty());
  EXPECT_EQ(conf_comizoa_limits().at(0).veloc_limit, 400000);
  EXPECT_EQ(conf_clamp_plc_cmds().at("Clamp_A1").first, "%01#WCSY00001**\r");
  EXPECT_DOUBLE_EQ(conf_mercurius_gains().at("cpk_mark"), 12.0);
}

TEST(ConfEnv, ListKeyFromEnvironment) {
  auto home = conf_test_home();
  home->env().set("addon_args", "--a;;--b");
  conf_load_text("addon_args: [x]\n");
  // The variable replaces the list of the file as a whole; x is not kept in front of it.
  EXPECT_EQ(conf_addon_args(), (conf_strings_t{"--a", "", "--b"}));
}
