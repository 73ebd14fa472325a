#pragma once
// Placeholders for the media and the device sites: created with the other objects, with no
// members the pages use.
#include <QObject>
#include <QString>

class QkTray : public QObject {
  Q_OBJECT

 public:
  explicit QkTray(QObject* parent = nullptr) : QObject(parent) {}
};

class QkAncillaryTray : public QObject {
  Q_OBJECT

 public:
  explicit QkAncillaryTray(QObject* parent = nullptr) : QObject(parent) {}
};

class QkReelIn : public QObject {
  Q_OBJECT

 public:
  explicit QkReelIn(QObject* parent = nullptr) : QObject(parent) {}
};

class QkReelOut : public QObject {
  Q_OBJECT

 public:
  explicit QkReelOut(QObject* parent = nullptr) : QObject(parent) {}
};

class QkTubeIn : public QObject {
  Q_OBJECT

 public:
  explicit QkTubeIn(QObject* parent = nullptr) : QObject(parent) {}
};

class QkTubeOut : public QObject {
  Q_OBJECT

 public:
  explicit QkTubeOut(QObject* parent = nullptr) : QObject(parent) {}
};

// One device site ("A1" ... "D2").
class QkDevice : public QObject {
  Q_OBJECT

 public:
  explicit QkDevice(const QString& site, QObject* parent = nullptr) : QObject(parent), site_(site) {}
  const QString& site() const { return site_; }

 private:
  QString site_;
};
