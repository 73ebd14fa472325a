#pragma once
// The Qt log: one line per Qt message ("hh:mm:ss.zzz Level, file, line, category -> text") in
// "<system temp>/<model>/<model>.log", written from any thread, one whole line at a time.
#include <QString>
#include <QtGlobal>

class QMessageLogContext;

void qt_log_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Opens the file write-only, truncated, as the stream's device; the file's error number when
// it cannot be opened (the stream then has no device and Qt messages are dropped), else 0.
int qt_log_open(const QString& path);
// Takes the device away from the stream and closes the file.
void qt_log_close();
