/*
 * Builds the monitor's upmix controls: an on/off switch, a preset picker and a Reset button on one
 * row, with a grid of parameter sliders and two bass pickers below it. Every control copies the
 * engine's whole state, changes one field of its upmix settings through write() and sets the state
 * back. refresh() shows the engine's state again on its state, profile and running signals, with
 * each control's signals blocked so that showing a value never writes it. The grid is shown only
 * in expert mode, while the upmix is offered and switched on; the top row is disabled when the
 * engine offers no upmix.
 */
#include "ui/monitor/UpmixRow.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/UpmixRequest.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/Segments.h"
#include "ui/widgets/Style.h"
#include "ui/widgets/UpmixTexts.h"

namespace qm {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Rounds to the nearest int, halves away from zero (499.5 gives 500). A NaN or infinite value
// gives 0, and the clamp to ±1e6 keeps lround inside int range.
int nearest(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, -1e6, 1e6)));
}

// The grid's rounded, faintly tinted background.
class GridFrame : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        // A 6 px corner radius, filled with the palette's secondary label colour at 6% opacity.
        p.fillPath(shape, style::withAlpha(style::secondaryLabel(palette()), 0.06));
    }
};

}  // namespace

// Chooses the format by which member the pointer names. For example, strength 0.25 reads "25%",
// centerWidth 3/7 reads "3 of 7" and stage 45 reads "±45°". A height of −40 dB or less reads
// "off", and every other field reads as signed dB, so ambience 1.5 reads "+1.5 dB".
QString UpmixRow::valueText(double UpmixParams::*field, double v) {
    if (field == &UpmixParams::strength || field == &UpmixParams::frontAmbience)
        return q(fmt::format("{:.0f}%", v * 100));
    if (field == &UpmixParams::centerWidth) return q(fmt::format("{:.0f} of 7", v * 7));
    if (field == &UpmixParams::stage) return q(fmt::format("±{:.0f}°", v));
    if (field == &UpmixParams::heightDB && v <= -40) return QStringLiteral("off");
    if (field == &UpmixParams::surroundDelayMs) return q(fmt::format("{:.0f} ms", v));
    return q(fmt::format("{:+.1f} dB", v));
}

UpmixRow::UpmixRow(MonitorEngine& monitor, QWidget* parent) : QWidget(parent), monitor_(monitor) {
    setObjectName("upmixRow");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    controls_ = new QWidget(this);
    auto* row = new QHBoxLayout(controls_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    toggle_ = widgets::named(widgets::asSwitch(widgets::textButton(tr("Upmix"), {}, widgets::ControlSize::regular,
                                                                   controls_)),
                             "upmix");
    toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle_->setAutoRaise(false);
    // clicked carries the switch's new checked state, and only that goes into the settings.
    connect(toggle_, &QToolButton::clicked, this,
            [this](bool on) { write([on](UpmixSettings& u) { u.enabled = on; }); });
    row->addWidget(toggle_);

    QStringList labels;
    for (UpmixPreset p : upmixPreset::allCases()) labels << q(std::string(upmixPreset::displayName(p)));
    presets_ = widgets::named(new widgets::Segments(labels, controls_), "upmixPreset");
    presets_->setAccessibleName(tr("Preset"));
    connect(presets_, &widgets::Segments::chosen, this, [this](int i) {
        // The segment index is a position in allCases(), the order the labels were built in above.
        const UpmixPreset p = upmixPreset::allCases().at(static_cast<size_t>(i));
        write([p](UpmixSettings& u) {
            u.preset = p;
            // Choosing a preset replaces every parameter with the preset's values, so any slider
            // tweaks are lost.
            u.params = upmixPreset::params(p);
        });
    });
    row->addWidget(presets_);

    reset_ = widgets::named(
        widgets::textButton(tr("Reset"), tr("Back to the preset's values"), widgets::ControlSize::regular, controls_),
        "upmixReset");
    connect(reset_, &QToolButton::clicked, this,
            [this] { write([](UpmixSettings& u) { u.params = upmixPreset::params(u.preset); }); });
    row->addWidget(reset_);
    row->addStretch(1);
    column->addWidget(controls_);

    grid_ = makeGrid();
    // Left-aligned so the fixed-width cells keep their size instead of spreading across the row.
    column->addWidget(grid_, 0, Qt::AlignLeft);

    connect(&monitor_, &MonitorEngine::stateChanged, this, &UpmixRow::refresh);
    connect(&monitor_, &MonitorEngine::profileIDChanged, this, &UpmixRow::refresh);
    // A started source may say where its channels play, which decides what the upmix can fill.
    connect(&monitor_, &MonitorEngine::runningChanged, this, &UpmixRow::refresh);
    // Shows the engine's current state before any signal arrives.
    refresh();
}

QFrame* UpmixRow::makeGrid() {
    auto* frame = widgets::named(new GridFrame(this), "upmixGrid");
    widgets::setControlSize(frame, widgets::ControlSize::small);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(4);

    using P = UpmixParams;
    struct Row {
        const char* name;
        const char* label;
        Slider slider;
    };
    // Each slider works on whole positions, and its two functions map a position to the parameter
    // and back. For example, stage positions 0..6 give 30°..60° in 5° steps, so position 3 is 45°.
    // Ambience −24..18 is half-dB steps from −12 to +9 dB. Heights −80..12 span −40 to +6 dB,
    // where −80 reads "off".
    const Row rows[] = {
        {"strength", "Strength",
         {&P::strength, 0, 1000, [](int i) { return i / 1000.0; }, [](double v) { return nearest(v * 1000); }}},
        {"centerWidth", "Centre width",
         {&P::centerWidth, 0, 7, [](int i) { return i / 7.0; }, [](double v) { return nearest(v * 7); }}},
        {"stage", "Front stage",
         {&P::stage, 0, 6, [](int i) { return 30.0 + 5 * i; }, [](double v) { return nearest((v - 30) / 5); }}},
        {"frontAmbience", "Front ambience",
         {&P::frontAmbience, 0, 1000, [](int i) { return i / 1000.0; }, [](double v) { return nearest(v * 1000); }}},
        {"ambienceDB", "Ambience",
         {&P::ambienceDB, -24, 18, [](int i) { return i / 2.0; }, [](double v) { return nearest(v * 2); }}},
        {"heightDB", "Heights",
         {&P::heightDB, -80, 12, [](int i) { return i / 2.0; }, [](double v) { return nearest(v * 2); }}},
        {"surroundDelayMs", "Surround delay",
         {&P::surroundDelayMs, 0, 20, [](int i) { return double(i); }, [](double v) { return nearest(v); }}},
    };
    const QFont valueFont = style::font(10, QFont::Normal, true);
    int index = 0;
    for (const Row& r : rows) {
        Slider s = r.slider;
        auto* cell = new QHBoxLayout;
        cell->setSpacing(6);
        auto* label = new QLabel(tr(r.label), frame);
        label->setFixedWidth(104);
        cell->addWidget(label);
        s.slider = widgets::named(new QSlider(Qt::Horizontal, frame), r.name);
        s.slider->setAccessibleName(label->text());
        s.slider->setRange(s.minimum, s.maximum);
        s.slider->setSingleStep(1);
        // A page is a tenth of the range but at least one step: 100 for strength, 1 for centre
        // width (7/10 rounds down to 0).
        s.slider->setPageStep(std::max(1, (s.maximum - s.minimum) / 10));
        s.slider->setMinimumWidth(90);
        s.slider->setFixedWidth(180);
        cell->addWidget(s.slider);
        s.text = new QLabel(frame);
        s.text->setObjectName(QString::fromLatin1(r.name) + ".value");
        s.text->setFont(valueFont);
        s.text->setFixedWidth(56);
        s.text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        cell->addWidget(s.text);
        // Two cells per grid row. The seven sliders fill rows 0 to 3, with the seventh (surround
        // delay) alone at row 3, column 0.
        grid->addLayout(cell, index / 2, index % 2);
        const auto field = s.field;
        const auto value = s.value;
        connect(s.slider, &QSlider::valueChanged, this, [this, field, value](int position) {
            // Every position change writes at once. refresh() sets positions with this slider's
            // signals blocked, so showing a value does not come back here.
            write([&](UpmixSettings& u) { u.params.*field = value(position); });
        });
        sliders_.push_back(s);
        ++index;
    }

    auto* bass = new QHBoxLayout;
    bass->setSpacing(6);
    auto* bassLabel = new QLabel(tr("Bass to LFE"), frame);
    bassLabel->setFixedWidth(104);
    bass->addWidget(bassLabel);
    lfe_ = widgets::named(widgets::fittingComboBox(frame), "lfe");
    lfe_->setAccessibleName(tr("Bass to LFE"));
    lfe_->addItem(tr("Off"));
    lfe_->addItem(tr("Split"));
    // activated fires only on a user's choice, so setCurrentIndex in refresh() writes nothing.
    // Index 1 means Split and any other means Off.
    connect(lfe_, &QComboBox::activated, this, [this](int i) {
        write([i](UpmixSettings& u) { u.params.lfe = i == 1 ? UpmixParams::LFEMode::split : UpmixParams::LFEMode::off; });
    });
    bass->addWidget(lfe_);
    lfeHz_ = widgets::named(widgets::fittingComboBox(frame), "lfeHz");
    lfeHz_->setAccessibleName(tr("Crossover"));
    lfeHz_->addItem(tr("80 Hz"), 80.0);
    lfeHz_->addItem(tr("120 Hz"), 120.0);
    connect(lfeHz_, &QComboBox::activated, this, [this](int i) {
        // The crossover comes from the item's data (80 or 120), not from its text.
        const double hz = lfeHz_->itemData(i).toDouble();
        write([hz](UpmixSettings& u) { u.params.lfeHz = hz; });
    });
    bass->addWidget(lfeHz_);
    bass->addStretch(1);
    // Shares row 3 with the surround delay slider, in the second column.
    grid->addLayout(bass, 3, 1);
    return frame;
}

bool UpmixRow::can() const { return monitor_.upmixAvailable(); }

void UpmixRow::setExpert(bool on) {
    // An unchanged mode returns early and skips the refresh.
    if (on == expert_) return;
    expert_ = on;
    refresh();
}

void UpmixRow::write(const std::function<void(UpmixSettings&)>& change) {
    MonitorState state = monitor_.state();
    // Only the upmix part is changed; the rest of the copied state goes back to the engine as it
    // was read.
    change(state.upmix);
    monitor_.setState(state);
}

void UpmixRow::refresh() {
    const UpmixSettings& u = monitor_.state().upmix;
    const bool offered = can();
    // Disables the switch, the presets and Reset. The grid is hidden separately below.
    controls_->setEnabled(offered);
    {
        QSignalBlocker quiet(toggle_);
        toggle_->setChecked(u.enabled);
    }
    toggle_->setIcon(icons::symbol(u.enabled ? "speaker.wave.3.fill" : "speaker.wave.3"));
    toggle_->setToolTip(offered ? tr("Spread the bus over every speaker in the room")
                                : tr("The source already uses every speaker in the room"));
    const auto& cases = upmixPreset::allCases();
    // The stored preset's position in allCases(), which is the same order as the segments.
    presets_->setCurrent(static_cast<int>(std::find(cases.begin(), cases.end(), u.preset) - cases.begin()));
    presets_->setToolTip(widgets::upmixDescription(u.preset));
    reset_->setVisible(u.params != upmixPreset::params(u.preset));

    // Needs all three conditions, so a non-expert never sees the grid, even with the upmix on.
    grid_->setVisible(expert_ && offered && u.enabled);
    for (const Slider& s : sliders_) {
        const double v = u.params.*(s.field);
        QSignalBlocker quiet(s.slider);
        // Positions outside a slider's range are clamped. For example, a stored stage of 70° gives
        // position 8, which is shown as 6, while the text still reads "±70°" from the stored
        // value.
        s.slider->setValue(std::clamp(s.position(v), s.minimum, s.maximum));
        s.text->setText(valueText(s.field, v));
    }
    {
        QSignalBlocker quiet(lfe_);
        lfe_->setCurrentIndex(u.params.lfe == UpmixParams::LFEMode::split ? 1 : 0);
    }
    {
        QSignalBlocker quiet(lfeHz_);
        // A crossover the picker does not offer selects nothing (and is kept).
        lfeHz_->setCurrentIndex(lfeHz_->findData(u.params.lfeHz));
    }
    // The crossover matters only when bass is split to the LFE, so it is hidden otherwise.
    lfeHz_->setVisible(u.params.lfe == UpmixParams::LFEMode::split);
}

}  // namespace qm
