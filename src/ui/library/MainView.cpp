/*
 * Assembles the library window's content: a toolbar whose one action toggles the inspector, and a
 * sidebar beside a detail column that stacks permission banners, the browser with an optional
 * inspector beside it, a divider and the player strip. The view owns the FileSelection the browser
 * writes; each change of it, and each flip of the toggle, runs updateInspector(), which creates,
 * retargets or removes the inspector. The strip's height follows the player's source and is refit
 * whenever the player reports new info or a format override.
 */
#include "ui/library/MainView.h"

#include <QAction>
#include <QFrame>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/player/PlayerModel.h"
#include "ui/library/BrowserView.h"
#include "ui/library/FileSelection.h"
#include "ui/library/InspectorView.h"
#include "ui/library/PermissionBanner.h"
#include "ui/library/SidebarView.h"
#include "ui/widgets/ContentMinimum.h"
#include "ui/widgets/Icons.h"

namespace qm {

MainView::MainView(LibraryModel& library, PlayerModel& player, SettingsStore& settings, AppActions& actions,
                   FileReveal& reveal, EditorModel* editor, PlayerView::WindowOpener openWindow, QWidget* parent)
    : QWidget(parent), library_(library), player_(player), settings_(settings) {
    setObjectName(QStringLiteral("mainView"));
    // The inspector's column, when it comes, widens what the window needs.
    widgets::keepMinimumForContent(*this, QSize(kMinimumWidth, kMinimumHeight));
    // Parented to this view and handed to the browser, so the browser's writes and the inspector's
    // updates share one selection.
    selection_ = new FileSelection(this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    toolBar_ = new QToolBar(this);
    toolBar_->setMovable(false);
    toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // The expanding spacer pushes the toggle to the toolbar's right end.
    auto* spacer = new QWidget(toolBar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar_->addWidget(spacer);
    toggle_ = toolBar_->addAction(icons::symbol(QStringLiteral("sidebar.trailing")), QString::fromUtf8(kInspectorHelp));
    toggle_->setCheckable(true);
    toggle_->setChecked(showInspector_);
    toggle_->setToolTip(QString::fromUtf8(kInspectorHelp));
    toggle_->setObjectName(QStringLiteral("inspectorToggle"));
    connect(toggle_, &QAction::toggled, this, &MainView::setShowInspector);
    outer->addWidget(toolBar_);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName(QStringLiteral("sidebarSplit"));
    // Uncollapsible panes cannot be dragged below their minimum widths.
    split->setChildrenCollapsible(false);
    outer->addWidget(split, 1);

    sidebar_ = new SidebarView(library_, settings_, actions, split);
    sidebar_->setMinimumWidth(kSidebarMinimumWidth);
    split->addWidget(sidebar_);

    auto* detail = new QWidget(split);
    auto* stack = new QVBoxLayout(detail);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    banners_ = new PermissionBanner(actions, detail);
    stack->addWidget(banners_);

    listSplit_ = new QSplitter(Qt::Horizontal, detail);
    listSplit_->setObjectName(QStringLiteral("inspectorSplit"));
    listSplit_->setChildrenCollapsible(false);
    browser_ = new BrowserView(library_, player_, settings_, *selection_, actions, reveal, listSplit_);
    browser_->setMinimumWidth(kListMinimumWidth);
    listSplit_->addWidget(browser_);
    // The browser takes any growth of the inspector split.
    listSplit_->setStretchFactor(0, 1);
    stack->addWidget(listSplit_, 1);

    auto* divider = new QFrame(detail);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    stack->addWidget(divider);

    strip_ = new QWidget(detail);
    strip_->setObjectName(QStringLiteral("playerStrip"));
    auto* padded = new QVBoxLayout(strip_);
    padded->setContentsMargins(kStripPadding, kStripPadding, kStripPadding, kStripPadding);
    playerView_ = new PlayerView(WaveformView::Style::window, player_, settings_, editor, std::move(openWindow), strip_);
    padded->addWidget(playerView_);
    stack->addWidget(strip_);

    split->addWidget(detail);
    split->setStretchFactor(0, 0);
    // Later growth of the window goes to the detail column; the sidebar keeps its width.
    split->setStretchFactor(1, 1);
    split->setSizes({kSidebarIdealWidth, 10000});

    connect(selection_, &FileSelection::changed, this, &MainView::updateInspector);
    connect(&player_, &PlayerModel::infoChanged, this, &MainView::updateStrip);
    connect(&player_, &PlayerModel::formatOverrideChanged, this, &MainView::updateStrip);
    // Run once so the strip height and the inspector match the state at construction.
    updateStrip();
    updateInspector();
}

MainView::~MainView() = default;

QSize MainView::sizeHint() const {
    // The hint counts the inspector's ideal width whether or not it is shown, plus two splitter
    // handles; the height is the layout's own.
    const int handles = 2 * style()->pixelMetric(QStyle::PM_SplitterWidth, nullptr, this);
    return {kSidebarIdealWidth + browser_->sizeHint().width() + InspectorView::kIdealWidth + handles,
            QWidget::sizeHint().height()};
}

void MainView::setShowInspector(bool on) {
    // The early return ends the loop: setChecked below emits toggled, which calls back here with
    // the value already stored.
    if (on == showInspector_) return;
    showInspector_ = on;
    toggle_->setChecked(on);
    updateInspector();
}

int MainView::stripHeight() const {
    const std::optional<SourceFormat> source = player_.source();
    // An ambisonic source gets the taller strip; no source or any other format gets the standard
    // height.
    return source && source->isAmbisonic() ? kAmbisonicStripHeight : kStripHeight;
}

void MainView::updateStrip() { strip_->setFixedHeight(stripHeight()); }

void MainView::updateInspector() {
    // The inspector exists only while it is toggled on and at least one file is selected.
    const bool present = showInspector_ && !selection_->empty();
    if (!present) {
        if (inspector_) {
            inspector_->hide();
            // Hidden at once so the splitter drops it now, while deletion waits for the event
            // loop; clearing inspector_ makes the next showing build a fresh one that loads anew.
            inspector_->deleteLater();
            inspector_ = nullptr;
        }
        return;
    }
    if (inspector_) {
        // An existing inspector is retargeted; setUrls() keeps typed edits when the files are the
        // same.
        inspector_->setUrls(selection_->urls());
        return;
    }
    inspector_ = new InspectorView(library_, settings_, selection_->urls(), listSplit_);
    listSplit_->addWidget(inspector_);
    // Stretch 0 keeps the inspector's width as the window resizes. The first split gives it its
    // ideal 300 and the list the rest, never below the list's minimum: at 900 wide, 600 and 300.
    listSplit_->setStretchFactor(1, 0);
    const int total = listSplit_->width();
    listSplit_->setSizes({std::max(kListMinimumWidth, total - InspectorView::kIdealWidth), InspectorView::kIdealWidth});
}

}  // namespace qm
