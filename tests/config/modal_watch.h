// Watches for the modal windows of qor-config's tests.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <functional>

// Waits for the next modal window, records what it looked like, then ends it with
// `finish`. It is ended by force if `finish` fails, and so is any modal window after
// it, so a fault fails the test instead of hanging it. Stops watching when it goes
// out of scope.
class CModalWatch {
 public:
  explicit CModalWatch(std::function<void(QWidget*)> finish) {
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [this, finish] { Check(finish); });
    timer.start();
  }

  QString className;
  QString title;
  QString text;  // a message box's text
  QWidget* parent = nullptr;
  QStringList topLevelClasses;  // visible top-level windows at that moment
  bool stuck = false;           // `finish` did not end it
  int laterModals = 0;          // modal windows that came up after it

 private:
  void Check(const std::function<void(QWidget*)>& finish) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    if (seen) {
      ++laterModals;
      modal->close();
      return;
    }
    seen = true;
    className = QString::fromLatin1(modal->metaObject()->className());
    title = modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) text = box->text();
    parent = modal->parentWidget();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) topLevelClasses << QString::fromLatin1(w->metaObject()->className());
    QPointer<QWidget> alive(modal);
    finish(modal);
    if (alive && alive->isVisible()) {
      stuck = true;
      alive->close();
    }
  }

  QTimer timer;
  bool seen = false;
};

// The about box and the message box both have exactly one button.
inline void ClickOk(QWidget* dialog) {
  QTest::mouseClick(dialog->findChild<QPushButton*>(), Qt::LeftButton);
}
