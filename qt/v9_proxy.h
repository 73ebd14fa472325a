#pragma once
// The proxy the pages reach as "proxy": it starts the machine operations as background tasks and
// shows one shared status of the task that wrote last (name, title, detail, type).
#include <exception>

#include <QObject>
#include <QString>

class v9_proxy : public QObject {
  Q_OBJECT
  Q_PROPERTY(int type READ type WRITE setType NOTIFY typeChanged)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
  Q_PROPERTY(QString detail READ detail WRITE setDetail NOTIFY detailChanged)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QString ui READ ui CONSTANT)

 public:
  explicit v9_proxy(QObject* parent = nullptr);

  int type() const { return type_; }
  QString title() const { return title_; }
  QString detail() const { return detail_; }
  QString name() const { return name_; }
  // Every write emits its change signal, also when the value is the same.
  void setType(int value);
  void setTitle(const QString& value);
  void setDetail(const QString& value);
  void setName(const QString& value);
  // "cpk" when the executable's stem ends with "cpk" in any letter case, else "qml".
  QString ui() const;

 Q_SIGNALS:
  void bot_uninit_begin();
  void bot_uninit_end();
  void bot_init_begin();
  void bot_init_end();
  void probe_home_begin();
  void probe_home_end();
  void typeChanged();
  void titleChanged();
  void detailChanged();
  void nameChanged();

 public Q_SLOTS:
  // Each starts its task and returns at once.
  void do_init();
  void do_uninit();
  void do_probe_home();
  void do_direct_home();

 private:
  int type_ = 0;
  QString title_;
  QString detail_;
  QString name_;
};

// The one proxy, read by the tasks and the QML objects; null until the main program sets it.
v9_proxy* proxy_pointer();
void proxy_set_pointer(v9_proxy* proxy);

// A task's status written into the proxy from any thread: title, detail and type, each its own
// queued call on the proxy's thread in that order. Nothing without a proxy.
void proxy_post_status(const QString& title, const QString& detail, int type);
// The report of a failed task body: a Qt critical message, then title, detail and type (a
// botex: "Botex Exception", "be: <text>", its code; a standard exception: "Std Exception", the
// message, -1; anything else: "Unknown", "Unknwon exception", -2).
void proxy_report_failure(std::exception_ptr error);
