#pragma once
// The objects through which the pages read the build, the machine's identity and paths, and
// the production layout. Every read is computed when asked; nothing is cached.
#include <QObject>
#include <QString>
#include <QVariantMap>

class QkAbout : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString revision READ revision CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString date READ date CONSTANT)
  Q_PROPERTY(QString time READ time CONSTANT)
  Q_PROPERTY(QString machine_model READ machine_model CONSTANT)
  Q_PROPERTY(QString machine_model_norm READ machine_model_norm CONSTANT)
  Q_PROPERTY(QString machine_vendor READ machine_vendor CONSTANT)
  Q_PROPERTY(QString machine_produced_by READ machine_produced_by CONSTANT)
  Q_PROPERTY(QString machine_produced_at READ machine_produced_at CONSTANT)
  Q_PROPERTY(QString machine_serial_number READ machine_serial_number CONSTANT)
  Q_PROPERTY(QString machine_distributor READ machine_distributor CONSTANT)
  Q_PROPERTY(int machine_agent_code READ machine_agent_code CONSTANT)
  Q_PROPERTY(QString path_bin READ path_bin CONSTANT)
  Q_PROPERTY(QString path_system READ path_system CONSTANT)
  Q_PROPERTY(QString path_inst READ path_inst CONSTANT)
  Q_PROPERTY(QString path_work READ path_work CONSTANT)
  Q_PROPERTY(QString path_lib READ path_lib CONSTANT)
  Q_PROPERTY(QString path_output READ path_output CONSTANT)
  Q_PROPERTY(QString machine_user_name READ machine_user_name CONSTANT)
  Q_PROPERTY(QString machine_host READ machine_host CONSTANT)
  Q_PROPERTY(QString machine_start_time READ machine_start_time CONSTANT)

 public:
  explicit QkAbout(QObject* parent = nullptr);

 public Q_SLOTS:
  QString version();
  QString revision();
  QString date();
  QString time();
  QString machine_model();
  QString machine_model_norm();
  QString machine_vendor();
  QString machine_produced_by();
  QString machine_produced_at();
  QString machine_serial_number();
  QString machine_distributor();
  int machine_agent_code();
  QString path_bin();
  QString path_system();
  QString path_inst();
  QString path_work();
  QString path_lib();
  QString path_output();
  QString machine_user_name();
  QString machine_host();
  QString machine_start_time();
};

class QkMachine : public QObject {
  Q_OBJECT

 public:
  explicit QkMachine(QObject* parent = nullptr);

 public Q_SLOTS:
  QString path_bin();
  QString path_system();
  QString path_inst();
  QString path_work();
  QString path_lib();
  QString path_output();
  QString path_temp();
  QString machine_user_name();
  QString machine_host_name();
  QString machine_model_norm();
  QString machine_vendor();
  QString machine_produced_by();
  QString machine_produced_at();
  QString machine_serial_number();
  QString machine_distributor();
  int machine_agent_code();
  // Empty, with a Qt critical message of the error, for a distributor code without a row.
  QString machine_agent_name_long();
  QString machine_agent_name_short();
  int machine_code();
  QString machine_model();
  QString machine_exec();
};

// The production layout's label and model. The change signals are there for the pages; the
// system emits none of the signals.
class QkMeat : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ getLabel NOTIFY labelChanged)
  Q_PROPERTY(QString model READ getModel NOTIFY modelChanged)

 public:
  explicit QkMeat(QObject* parent = nullptr);

 Q_SIGNALS:
  void labelChanged();
  void modelChanged();
  void errorFound(QString text);
  void reloaded();
  void doing(QString thing);
  void contactBegin();
  void contactEnd();

 public Q_SLOTS:
  void init();
  QString getLabel();
  QString getModel();
  void handleContact();
  // The current project's info members as texts; empty without a project.
  QVariantMap conf();
};
