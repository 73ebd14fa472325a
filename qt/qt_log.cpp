#include "qt_log.h"

#include <mutex>

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QTime>

#include "core/debug.h"

namespace {

// A lock the thread sanitizer sees (Qt's own is not built with it), as the lines of every thread
// pass under it.
std::mutex& qt_log_mutex() {
  static std::mutex mutex;
  return mutex;
}

QTextStream& qt_log_stream() {
  static QTextStream stream;
  return stream;
}

QFile& qt_log_file() {
  static QFile file;
  return file;
}

QString level_word(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return QStringLiteral("Debug");
    case QtWarningMsg: return QStringLiteral("Warning");
    case QtCriticalMsg: return QStringLiteral("Critical");
    case QtFatalMsg: return QStringLiteral("Fatal");
    case QtInfoMsg: return QStringLiteral("Info");
  }
  return QString();
}

}  // namespace

void qt_log_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString file = context.file ? QFileInfo(QString::fromUtf8(context.file)).fileName() : QString();
  const QString category = context.category ? QString::fromUtf8(context.category) : QString();
  // The time written from its fields: the format-string form goes through the locale, whose lazy
  // set-up gave an empty time now and then to threads logging at once.
  const QTime now = QTime::currentTime();
  const QString time = QString::asprintf("%02d:%02d:%02d.%03d", now.hour(), now.minute(), now.second(), now.msec());
  // One pass over the pattern, so a "%" in the message stays as it is. One line per message, as
  // in the program log: a script's or a peer's text with line breaks reads as no line of its own.
  const QString line = QStringLiteral("%1 %2, %3, %4, %5 -> %6")
                           .arg(time, level_word(type), file, QString::number(context.line), category,
                                QString::fromStdString(klog::one_line(message.toStdString())));
  std::lock_guard<std::mutex> lock(qt_log_mutex());
  QTextStream& stream = qt_log_stream();
  if (stream.device() && stream.device()->isOpen()) {
    stream << line << Qt::endl;
    stream.flush();
  }
}

int qt_log_open(const QString& path) {
  std::lock_guard<std::mutex> lock(qt_log_mutex());
  QFile& file = qt_log_file();
  qt_log_stream().setDevice(nullptr);
  if (file.isOpen()) file.close();
  file.setFileName(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return static_cast<int>(file.error());
  qt_log_stream().setDevice(&file);
  return 0;
}

void qt_log_close() {
  std::lock_guard<std::mutex> lock(qt_log_mutex());
  qt_log_stream().setDevice(nullptr);
  if (qt_log_file().isOpen()) qt_log_file().close();
}
