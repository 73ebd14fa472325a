/*
 * Answers the pages' questions about the build, the machine and the current project by calling
 * free functions elsewhere in the program and turning their results into Qt types. Most reads go
 * through qk::guarded_read with the name of what is read and a lambda that does the reading; the
 * agent names and the project map catch their errors themselves. The objects keep no data between
 * calls, so no order of calls is needed and two reads may differ if the source changed in between.
 */
#include "qk_info.h"

#include <string>

#include <QMessageLogger>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>

#include "config/machine_info.h"
#include "core/build_info.h"
#include "core/json_utils.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "options/options.h"
#include "qk_access.h"
#include "records/project.h"

namespace {

// Paths are UTF-8 here, as every narrow text of the program.
QString qk_path_text(const boost::filesystem::path& p) { return qk::text_from(p.string()); }

// A distributor name; the error of a code without a row becomes a Qt message and an empty
// text, since an exception through the QML engine would end the program.
template <typename F>
QString qk_agent_name(F&& name) {
  // The call of name() and its conversion both sit inside the try, so a failure in either ends as
  // a message and an empty text.
  try {
    return qk::text_from(name());
  } catch (...) {
    // Has to be called inside the handler, while the exception is still the current one.
    const std::string text = qk::current_error_text();
    // The error text goes in as an argument and not as the format, so a percent sign in it is
    // printed as it stands.
    QMessageLogger().critical("%s", text.c_str());
    return QString();
  }
}

// A member of the project's info as text: strings as they are, numbers and flags in their text
// form, null empty, arrays and objects as compact JSON.
QString qk_info_member_text(const Json::Value& v) {
  // The kinds are split because asString throws for arrays and objects; those two have to be
  // written out as JSON instead.
  switch (v.type()) {
    case Json::nullValue:
      return QString();
    case Json::stringValue:
      // Gives the bare characters, without the quotes that JSON writing would add.
      return qk::text_from(v.asString());
    case Json::arrayValue:
    case Json::objectValue:
      return qk::text_from(json_compact(v));
    default:
      // Numbers and flags reach this branch: 42 becomes "42" and true becomes "true".
      return qk::text_from(v.asString());
  }
}

}  // namespace

// Every member is guarded: a failing source gives an empty value and a Qt message, since an
// exception through the QML engine would end the program.

// ---- QkAbout ----

QkAbout::QkAbout(QObject* parent) : QObject(parent) {}

// The version shown is build_revision(), while revision() below shows build_git_revision(); the
// two are separate sources.
QString QkAbout::version() {
  return qk::guarded_read<QString>("version", [] { return qk::text_from(build_revision()); });
}
QString QkAbout::revision() {
  return qk::guarded_read<QString>("revision", [] { return qk::text_from(build_git_revision()); });
}
QString QkAbout::date() {
  return qk::guarded_read<QString>("date", [] { return qk::text_from(build_date()); });
}
QString QkAbout::time() {
  return qk::guarded_read<QString>("time", [] { return qk::text_from(build_time()); });
}
// The leading :: is needed here and in the members below that share a name with the function they
// call: without it the lambda would find the member itself, which it cannot call as it captures no
// object.
QString QkAbout::machine_model() {
  return qk::guarded_read<QString>("machine_model", [] { return qk::text_from(::machine_model()); });
}
QString QkAbout::machine_model_norm() {
  return qk::guarded_read<QString>("machine_model_norm", [] { return qk::text_from(::machine_model_norm()); });
}
QString QkAbout::machine_vendor() {
  return qk::guarded_read<QString>("machine_vendor", [] { return qk::text_from(::machine_vendor()); });
}
QString QkAbout::machine_produced_by() {
  return qk::guarded_read<QString>("machine_produced_by", [] { return qk::text_from(::machine_produced_by()); });
}
QString QkAbout::machine_produced_at() {
  return qk::guarded_read<QString>("machine_produced_at", [] { return qk::text_from(::machine_produced_at()); });
}
QString QkAbout::machine_serial_number() {
  return qk::guarded_read<QString>("machine_serial_number", [] { return qk::text_from(::machine_serial_number()); });
}
QString QkAbout::machine_distributor() {
  return qk::guarded_read<QString>("machine_distributor", [] { return qk::text_from(::machine_distributor()); });
}
// An int has no empty text to fall back on, so a page cannot tell a failed read from a real code
// by type alone; the Qt message marks the failure.
int QkAbout::machine_agent_code() {
  return qk::guarded_read<int>("machine_agent_code", [] { return ::machine_agent_code(); });
}
// The path members go through qk_path_text, so that the conversion from path to QString is in one
// place for both classes.
QString QkAbout::path_bin() {
  return qk::guarded_read<QString>("path_bin", [] { return qk_path_text(::path_bin()); });
}
QString QkAbout::path_system() {
  return qk::guarded_read<QString>("path_system", [] { return qk_path_text(::path_system()); });
}
QString QkAbout::path_inst() {
  return qk::guarded_read<QString>("path_inst", [] { return qk_path_text(::path_system()); });
}
QString QkAbout::path_work() {
  return qk::guarded_read<QString>("path_work", [] { return qk_path_text(::path_work()); });
}
QString QkAbout::path_lib() {
  return qk::guarded_read<QString>("path_lib", [] { return qk_path_text(::path_lib()); });
}
QString QkAbout::path_output() {
  return qk::guarded_read<QString>("path_output", [] { return qk_path_text(::path_output()); });
}
QString QkAbout::machine_user_name() {
  return qk::guarded_read<QString>("machine_user_name", [] { return qk::text_from(::machine_user_name()); });
}
// The page's name is machine_host here and machine_host_name in QkMachine; both read the same
// function.
QString QkAbout::machine_host() {
  return qk::guarded_read<QString>("machine_host", [] { return qk::text_from(::machine_host_name()); });
}
// The time is written in the extended ISO form, for example 2020-01-02T03:04:05, with a fraction
// added when the time has one. The conversion is inside the lambda, so its failure is guarded too.
QString QkAbout::machine_start_time() {
  return qk::guarded_read<QString>("machine_start_time", [] {
    return qk::text_from(boost::posix_time::to_iso_extended_string(::machine_start_time()));
  });
}

// ---- QkMachine ----

QkMachine::QkMachine(QObject* parent) : QObject(parent) {}

// These members repeat several of QkAbout's and call the same sources; a change to how one is read
// has to be made in both classes to keep the pages in agreement. Here they are slots without
// properties, so a page has to call them.
QString QkMachine::path_bin() {
  return qk::guarded_read<QString>("path_bin", [] { return qk_path_text(::path_bin()); });
}
QString QkMachine::path_system() {
  return qk::guarded_read<QString>("path_system", [] { return qk_path_text(::path_system()); });
}
QString QkMachine::path_inst() {
  return qk::guarded_read<QString>("path_inst", [] { return qk_path_text(::path_system()); });
}
QString QkMachine::path_work() {
  return qk::guarded_read<QString>("path_work", [] { return qk_path_text(::path_work()); });
}
QString QkMachine::path_lib() {
  return qk::guarded_read<QString>("path_lib", [] { return qk_path_text(::path_lib()); });
}
QString QkMachine::path_output() {
  return qk::guarded_read<QString>("path_output", [] { return qk_path_text(::path_output()); });
}
QString QkMachine::path_temp() {
  return qk::guarded_read<QString>("path_temp", [] { return qk_path_text(::path_temp()); });
}
QString QkMachine::machine_user_name() {
  return qk::guarded_read<QString>("machine_user_name", [] { return qk::text_from(::machine_user_name()); });
}
QString QkMachine::machine_host_name() {
  return qk::guarded_read<QString>("machine_host_name", [] { return qk::text_from(::machine_host_name()); });
}
QString QkMachine::machine_model_norm() {
  return qk::guarded_read<QString>("machine_model_norm", [] { return qk::text_from(::machine_model_norm()); });
}
QString QkMachine::machine_vendor() {
  return qk::guarded_read<QString>("machine_vendor", [] { return qk::text_from(::machine_vendor()); });
}
QString QkMachine::machine_produced_by() {
  return qk::guarded_read<QString>("machine_produced_by", [] { return qk::text_from(::machine_produced_by()); });
}
QString QkMachine::machine_produced_at() {
  return qk::guarded_read<QString>("machine_produced_at", [] { return qk::text_from(::machine_produced_at()); });
}
QString QkMachine::machine_serial_number() {
  return qk::guarded_read<QString>("machine_serial_number", [] { return qk::text_from(::machine_serial_number()); });
}
QString QkMachine::machine_distributor() {
  return qk::guarded_read<QString>("machine_distributor", [] { return qk::text_from(::machine_distributor()); });
}
int QkMachine::machine_agent_code() {
  return qk::guarded_read<int>("machine_agent_code", [] { return ::machine_agent_code(); });
}
// Uses qk_agent_name and not guarded_read: the lambda returns the name as the source gives it, and
// the helper converts it.
QString QkMachine::machine_agent_name_long() {
  return qk_agent_name([] { return ::machine_agent_name_long(); });
}
QString QkMachine::machine_agent_name_short() {
  return qk_agent_name([] { return ::machine_agent_name_short(); });
}
int QkMachine::machine_code() {
  return qk::guarded_read<int>("machine_code", [] { return ::machine_code(); });
}
QString QkMachine::machine_model() {
  return qk::guarded_read<QString>("machine_model", [] { return qk::text_from(::machine_model()); });
}
QString QkMachine::machine_exec() {
  return qk::guarded_read<QString>("machine_exec", [] { return qk::text_from(::machine_exec()); });
}

// ---- QkMeat ----

QkMeat::QkMeat(QObject* parent) : QObject(parent) {}

// Does nothing; it exists so that a call to it is valid.
void QkMeat::init() {}

// The text comes from the options at each call. As labelChanged is not emitted here, a bound page
// keeps its earlier text until it asks again.
QString QkMeat::getLabel() {
  return qk::guarded_read<QString>("label", [] { return qk::text_from(options_get_machine_io_label()); });
}

QString QkMeat::getModel() {
  return qk::guarded_read<QString>("model", [] { return qk::text_from(options_get_machine_io_model()); });
}

// Accepts the call and does nothing; contactBegin and contactEnd are not emitted from it.
void QkMeat::handleContact() {}

QVariantMap QkMeat::conf() {
  QVariantMap out;
  try {
    // Asked for once, so that the check and the loop below work on the same result.
    const auto project = project_current();
    // Info that is not a JSON object is treated like a missing project, since getMemberNames needs
    // an object or null.
    if (!project || !project->info.isObject()) return out;
    // Each member becomes one entry whose value is a QString, so a number 5 reaches the page as
    // the text "5" and a null as an empty text.
    for (const auto& name : project->info.getMemberNames())
      out.insert(qk::text_from(name), qk_info_member_text(project->info[name]));
  } catch (...) {
    qk::report_error("conf");
    // Drops the entries already inserted, so the page gets either the whole map or an empty one,
    // never a part of it.
    out.clear();
  }
  return out;
}
