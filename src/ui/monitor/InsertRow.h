// One effect insert: its name, the latency it adds while it does, "Open"
// (its window), "Bypass" / "Bypassed" and remove. Bypass and latency are
// read from the unit each time the engine announces its inserts (the audio
// thread's own bypass of a failed plug-in, a latency the plug-in reports
// anew) and each time the row is drawn. The latency text is named
// "latency", the buttons "open", "bypass" and "remove". Main thread only.
#pragma once

#include <QWidget>

#include "app/monitor/MonitorEngine.h"

class QLabel;
class QToolButton;

namespace qm {

class InsertRow : public QWidget {
    Q_OBJECT
public:
    InsertRow(MonitorEngine& monitor, MonitorEngine::Insert insert, QWidget* parent = nullptr);
    const Uuid& id() const { return insert_.id; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void refresh();

    MonitorEngine& monitor_;
    MonitorEngine::Insert insert_;
    QLabel* latency_;
    QToolButton* bypass_;
};

}  // namespace qm
