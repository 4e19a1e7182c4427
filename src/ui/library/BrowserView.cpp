/*
 * Shows the library's current list in a table, either the open folder's entries or the search
 * results, under a header with an up button, result count, filter chips, folder path, search field
 * and message line. Selection runs both ways between the table and the shared FileSelection;
 * `marking_` is set while the view itself changes the table's selection, so those changes are not
 * written back. Column widths come from fitColumns, which a single-shot timer defers after model
 * changes; widths the user drags are kept until the window is resized. Activating an audio file
 * loads it and plays it, either at once or when loadFinished reports the same load generation; any
 * other file is opened by the library.
 */
#include "ui/library/BrowserView.h"

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <climits>
#include <unordered_set>

#include "app/core/SettingsStore.h"
#include "app/core/FileReveal.h"
#include "app/core/TimeText.h"
#include "app/player/PlayerModel.h"
#include "app/shell/AppActions.h"
#include "audio/AudioFileInfo.h"
#include "ui/library/BrowserTableModel.h"
#include "ui/library/FileSelection.h"
#include "ui/widgets/Controls.h"
#include "ui/widgets/ElidedLabel.h"
#include "ui/widgets/FileDrag.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/MessageLine.h"
#include "ui/widgets/Style.h"

namespace qm {

namespace fs = std::filesystem;
using widgets::named;

namespace {

// A filter's capsule: its title and a clear mark on the accent colour at
// 0.15 opacity; a click clears the filter.
class FilterChipButton : public QAbstractButton {
public:
    FilterChipButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
        setText(title);
        setFont(style::font(style::TextStyle::caption));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setToolTip(title);
    }
    // Six pixels before the text, three between text and mark, a mark as wide as a line is tall,
    // six after; height is the line plus two above and below. For a 14 px line and 40 px title:
    // 6+40+3+14+6 = 69 wide, 18 tall.
    QSize sizeHint() const override {
        const QFontMetrics m(font());
        const int mark = m.height();
        return QSize(6 + m.horizontalAdvance(text()) + 3 + mark + 6, m.height() + 4);
    }

protected:
    // The corner radius is half the height, so the ends are round; the fill's alpha goes from 0.15
    // to 0.3 while the button is held down.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor accent = style::accent(palette());
        const QRectF r = QRectF(rect());
        p.setPen(Qt::NoPen);
        p.setBrush(style::withAlpha(accent, isDown() ? 0.3 : 0.15));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        const QFontMetrics m(font());
        const int mark = m.height() - 2;
        // The text stops before the mark's room on the right, so a long title is clipped there
        // rather than drawn under the mark.
        const QRect textRect = rect().adjusted(6, 2, -(6 + 3 + mark), -2);
        p.setPen(style::label(palette()));
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
        const QPixmap x = icons::ownPixmap(QStringLiteral("xmark.circle.fill"), mark, style::secondaryLabel(palette()),
                                           devicePixelRatioF());
        // The mark sits six pixels from the right edge, centred vertically.
        p.drawPixmap(QPoint(width() - 6 - mark, (height() - mark) / 2), x);
    }
};

// The table: its drags carry the selected files (folders left out) and go
// through the one file drag of every view.
class FileTable : public QTableView {
public:
    using QTableView::QTableView;

protected:
    // The requested drop actions are ignored. Only rows the model flags as drag-enabled go into
    // the mime data, and no drag starts when they yield no URLs. The image's hotspot is its
    // centre.
    void startDrag(Qt::DropActions) override {
        QModelIndexList draggable;
        for (const QModelIndex& index : selectionModel()->selectedRows())
            if (model()->flags(index) & Qt::ItemIsDragEnabled) draggable.push_back(index);
        // The mime data is owned here and freed on return; the drag receives only its URL list.
        const std::unique_ptr<QMimeData> mime(model()->mimeData(draggable));
        if (!mime || mime->urls().isEmpty()) return;
        constexpr int kImage = 32;
        widgets::startFileDrag({this, mime->urls(),
                                icons::ownPixmap(QStringLiteral("waveform"), kImage, style::label(palette()),
                                                 devicePixelRatioF()),
                                QPoint(kImage / 2, kImage / 2)});
    }
};

// Sorting and dropping repeats gives each row once, in display order: rows 5, 2, 5 give the
// entries of 2 then 5. Rows with no entry are skipped.
std::vector<fs::path> urlsOfRows(const BrowserTableModel& model, const QModelIndexList& rows) {
    std::vector<int> numbers;
    for (const QModelIndex& index : rows) numbers.push_back(index.row());
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<fs::path> urls;
    for (int row : numbers)
        if (const BrowserEntry* e = model.entry(row)) urls.push_back(e->url);
    return urls;
}

// What a column asks of the table's width: its least (its title), the width
// of what it shows (0 while its cells on screen are empty), and the width the
// user gave it, if any.
struct ColumnNeed {
    int least = 0;
    int content = 0;
    // When set, the column keeps exactly this width: give never widens it.
    std::optional<int> fixed;
};
using Needs = std::array<ColumnNeed, BrowserTableModel::columnCount_>;
using Widths = std::array<int, BrowserTableModel::columnCount_>;

// The columns' widths in a table `available` wide. Every column starts at
// its title; then, as far as the room goes, Length and Format get their
// whole texts, the name its longest name up to half the table, category
// and library their texts, the description its text, the name the rest of
// its longest name, and what is left goes to the description when it shows
// text, else to the name.
Widths shareColumns(const Needs& needs, int available) {
    using M = BrowserTableModel;
    Widths w{};
    int total = 0;
    for (int c = 0; c < M::columnCount_; ++c) {
        // Each column starts at the user's width, if any, else its title. If these already exceed
        // `available`, no step below grows anything and the columns overflow the viewport.
        w[c] = needs[c].fixed.value_or(needs[c].least);
        total += w[c];
    }
    // Widens the group's columns evenly towards `most(c)` while there is room.
    auto give = [&](std::initializer_list<int> group, auto most) {
        // Each pass adds one pixel to every column of the group still under its cap, so the group
        // grows together. Example with 12 px of room: length at 40 needing 60, format at 45
        // needing 50; after five passes format is at 50, and length takes the last two pixels,
        // ending at 47.
        for (bool grew = true; grew && total < available;) {
            grew = false;
            for (int c : group) {
                if (needs[c].fixed || w[c] >= most(c) || total >= available) continue;
                ++w[c];
                ++total;
                grew = true;
            }
        }
    };
    // A column whose visible cells are empty has content 0 and so never grows past its title here.
    const auto whole = [&](int c) { return needs[c].content; };
    give({M::length, M::format}, whole);
    // With 800 px available and a longest name of 600, the name grows to 400 here; the other 200
    // come only at the later full-name step, after category, library and description.
    give({M::name}, [&](int c) { return std::min(needs[c].content, available / 2); });
    give({M::category, M::library}, whole);
    give({M::description}, whole);
    give({M::name}, whole);
    // When the description has no text or a user width, the rest goes to the name; if the name is
    // fixed too, give skips it and the leftover stays unused.
    const bool described = needs[M::description].content > 0 && !needs[M::description].fixed;
    // The INT_MAX cap lets the chosen column take all the remaining room.
    give({described ? M::description : M::name}, [](int) { return INT_MAX; });
    return w;
}

}  // namespace

BrowserView::BrowserView(LibraryModel& library, PlayerModel& player, SettingsStore& settings,
                         FileSelection& selection, AppActions& actions, FileReveal& reveal, QWidget* parent)
    : QWidget(parent),
      library_(library),
      player_(player),
      settings_(settings),
      selection_(selection),
      actions_(actions),
      reveal_(reveal) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // --- Header ---
    auto* header = named(new QWidget(this), "header");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    up_ = named(widgets::symbolButton(QStringLiteral("chevron.up"), QStringLiteral("Enclosing folder"),
                                      widgets::ControlSize::regular, header),
                "up");
    // Leaving the folder is the library's work; the view follows its signals.
    connect(up_, &QToolButton::clicked, this, [this] { library_.goUp(); });
    row->addWidget(up_);

    const QColor secondary = style::secondaryLabel(palette());
    // The count is shown only while searching and the path only while not; refreshHeader switches
    // them.
    count_ = named(new QLabel(header), "resultCount");
    style::setTextStyle(count_, style::TextStyle::callout);
    style::setTextColour(count_, secondary);
    row->addWidget(count_);
    chips_ = named(new QWidget(header), "chips");
    chipsLayout_ = new QHBoxLayout(chips_);
    chipsLayout_->setContentsMargins(0, 0, 0, 0);
    chipsLayout_->setSpacing(8);
    row->addWidget(chips_);
    // Eliding on the left keeps the end of the path visible; the Ignored policy lets a long path
    // shrink instead of widening the header.
    path_ = named(new widgets::ElidedLabel(Qt::ElideLeft, header), "folderPath");
    style::setTextStyle(path_, style::TextStyle::callout);
    style::setTextColour(path_, secondary);
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(path_, 1);
    row->addStretch(0);

    search_ = named(new QLineEdit(header), "search");
    search_->setPlaceholderText(QString::fromUtf8(kSearchPrompt));
    // A minimum of zero lets the field give up all its width when the header is narrow.
    search_->setMaximumWidth(kSearchMaxWidth);
    search_->setMinimumWidth(0);
    // Set before textChanged is connected, so filling the field does not call setQuery.
    search_->setText(library_.query());
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // The comparison, together with the one in the queryChanged handler, stops the field and
        // the library from updating each other in a loop.
        if (text != library_.query()) library_.setQuery(text);
    });
    // A query longer than the search takes: a mark at the field's end, and
    // the note on the mark and the field.
    searchNote_ = search_->addAction(icons::symbol(QStringLiteral("exclamationmark.triangle.fill"), secondary),
                                     QLineEdit::TrailingPosition);
    // Shown or hidden, with its tooltip, by refreshHeader.
    searchNote_->setObjectName(QStringLiteral("searchNote"));
    row->addWidget(search_, 1);
    column->addWidget(header);
    // The library's message under the header, whole and readable: it names
    // the files that failed and why.
    message_ = named(new widgets::MessageLine(this), "libraryMessage");
    message_->setContentsMargins(12, 0, 12, 6);
    column->addWidget(message_);

    // --- Table ---
    model_ = new BrowserTableModel(this);
    // A FileTable, so drags go through its startDrag.
    table_ = named(new FileTable(this), "fileTable");
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The view does not sort itself; clicks on titles reach model_->sort through the header's
    // sortIndicatorChanged connection below.
    table_->setSortingEnabled(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setDragEnabled(true);
    table_->setDragDropMode(QAbstractItemView::DragOnly);
    table_->setDefaultDropAction(Qt::CopyAction);
    // Right clicks go to showMenu through customContextMenuRequested.
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setIconSize(QSize(14, 14));
    // Fixed row heights: nothing ever measures every row.
    QHeaderView* rows = table_->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(kRowHeight);
    rows->setDefaultSectionSize(kRowHeight);
    QHeaderView* columns = table_->horizontalHeader();
    // The view shares the width out itself (fitColumns); the user may drag
    // any column's edge.
    columns->setSectionResizeMode(QHeaderView::Interactive);
    columns->setStretchLastSection(false);
    columns->setHighlightSections(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The columns' ideal widths hold until fitColumns first runs.
    for (int c = 0; c < BrowserTableModel::columnCount_; ++c) table_->setColumnWidth(c, BrowserTableModel::column(c).idealWidth);
    // `fitting_` is set while fitColumns sets widths, so only other resizes, such as a user's
    // drag, are handled. A width below the title snaps back to it; the signal from that
    // setColumnWidth comes back here and records the title width.
    connect(columns, &QHeaderView::sectionResized, this, [this](int c, int, int width) {
        if (fitting_) return;
        const int least = titleWidth(c);
        if (width < least) {
            table_->setColumnWidth(c, least);
            return;
        }
        // From now on fitColumns treats the column as fixed, until the window's size changes.
        userWidths_[c] = width;
    });
    // New rows, another order, facts read: the widths follow what is shown,
    // once the event loop is back (answers come in bursts).
    fitLater_.setSingleShot(true);
    connect(&fitLater_, &QTimer::timeout, this, &BrowserView::fitColumns);
    const auto fitSoon = [this] { fitLater_.start(); };
    connect(model_, &QAbstractItemModel::modelReset, this, fitSoon);
    connect(model_, &QAbstractItemModel::layoutChanged, this, fitSoon);
    connect(model_, &QAbstractItemModel::dataChanged, this, fitSoon);
    // A click on a column's title sorts by it, again the other way, a third
    // time back to the list's own order (the search's ranking).
    columns->setSectionsClickable(true);
    columns->setSortIndicatorShown(true);
    columns->setSortIndicatorClearable(true);
    // Section -1: at first no column is sorted.
    columns->setSortIndicator(-1, Qt::AscendingOrder);
    // `marking_` keeps the selection changes caused by moved rows out of selection_; markSelection
    // then reselects the same files at their new rows.
    connect(columns, &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
        marking_ = true;
        model_->sort(column, order);
        marking_ = false;
        markSelection();
    });
    column->addWidget(table_, 1);

    // The table's filter handles keys and its Show event; the viewport's handles resizes.
    table_->installEventFilter(this);
    table_->viewport()->installEventFilter(this);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &BrowserView::tableSelectionChanged);
    // A double click acts on the whole selection if the clicked row is part of it, else on that
    // row; only the first file of that set is activated.
    connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        const auto set = actedOn(index.row());
        if (!set.empty()) activate(set.front());
    });
    connect(table_, &QTableView::customContextMenuRequested, this, &BrowserView::showMenu);
    // The model is told which rows are on screen after every scroll, reset and reorder.
    connect(table_->verticalScrollBar(), &QScrollBar::valueChanged, this, &BrowserView::updateVisibleRows);
    connect(model_, &QAbstractItemModel::modelReset, this, &BrowserView::updateVisibleRows);
    connect(model_, &QAbstractItemModel::layoutChanged, this, &BrowserView::updateVisibleRows);

    // --- Models ---
    connect(&library_, &LibraryModel::entriesChanged, this, &BrowserView::refreshList);
    // refreshList returns early when the list is unchanged, so both signals arriving together
    // reset the model at most once.
    connect(&library_, &LibraryModel::resultsChanged, this, &BrowserView::refreshList);
    for (auto signal : {&LibraryModel::queryChanged, &LibraryModel::categoryChanged,
                        &LibraryModel::libraryFilterChanged}) {
        connect(&library_, signal, this, [this] {
            refreshList();
            refreshHeader();
        });
    }
    // Only differing text is written back, so the field the user is typing in is left alone.
    connect(&library_, &LibraryModel::queryChanged, this, [this] {
        if (search_->text() != library_.query()) search_->setText(library_.query());
    });
    connect(&library_, &LibraryModel::categoryChanged, this, &BrowserView::rebuildChips);
    connect(&library_, &LibraryModel::libraryFilterChanged, this, &BrowserView::rebuildChips);
    connect(&library_, &LibraryModel::folderChanged, this, [this] {
        // The shared selection is emptied when the folder changes.
        selection_.clear();
        refreshHeader();
    });
    connect(&library_, &LibraryModel::messageChanged, this, &BrowserView::refreshHeader);
    connect(&library_, &LibraryModel::searchNoteChanged, this, &BrowserView::refreshHeader);
    connect(&library_, &LibraryModel::resultsChanged, this, &BrowserView::refreshHeader);
    connect(&selection_, &FileSelection::changed, this, &BrowserView::selectionChanged);
    // Lets a play asked for during a load start once that load ends.
    connect(&player_, &PlayerModel::loadFinished, this, &BrowserView::loadFinished);

    // Fills the table, chips and header from the library's state at construction; later updates
    // come through the connections above.
    refreshList();
    rebuildChips();
    refreshHeader();
}

BrowserView::~BrowserView() = default;

// Entries without a row give empty text. Both parts are joined with a middle dot, so category
// "Ambience" and sub "Wind" give "Ambience · Wind"; either one alone is returned as is.
QString BrowserView::categoryText(const BrowserEntry& entry) {
    if (!entry.row) return {};
    const std::string& category = entry.row->meta().category;
    const std::string& sub = entry.row->meta().subCategory;
    if (category.empty()) return QString::fromStdString(sub);
    if (sub.empty()) return QString::fromStdString(category);
    return QString::fromStdString(category + " \u00b7 " + sub);
}

QString BrowserView::resultsText(qint64 count, const QLocale& locale) {
    QLocale grouped = locale;
    // Grouping is forced on even where the locale omits it: 12345 in an English locale gives
    // "12,345 results".
    grouped.setNumberOptions(grouped.numberOptions() & ~QLocale::OmitGroupSeparator);
    return grouped.toString(count) + QStringLiteral(" results");
}

QString BrowserView::tempEditsTitle(size_t count) {
    // Zero or one file gives the plain title; three give "Make Temp Edits (3 files)".
    if (count < 2) return QStringLiteral("Make Temp Edits");
    return QStringLiteral("Make Temp Edits (%1 files)").arg(static_cast<qulonglong>(count));
}

// --- Lists and header ---

void BrowserView::refreshList() {
    // While searching the results are shown, else the folder's entries.
    const BrowserList& shown = library_.isSearching() ? library_.results() : library_.entries();
    if (shown.sameList(model_->list())) return;
    // Resetting the model clears the table's selection; `marking_` keeps that out of selection_,
    // and markSelection restores it.
    marking_ = true;
    model_->setList(shown);
    marking_ = false;
    markSelection();
}

// Selected files are matched by native path string. The list is scanned in its own order and rowOf
// maps each match to its display row, which differs once sorted. An empty selection clears the
// table. Selected files not in the list stay in selection_ but are not marked.
void BrowserView::markSelection() {
    QItemSelectionModel* sel = table_->selectionModel();
    QItemSelection marked;
    int first = -1;
    if (!selection_.empty()) {
        std::unordered_set<std::string> wanted;
        for (const fs::path& url : selection_.urls()) wanted.insert(url.native());
        const BrowserList& list = model_->list();
        const int last = BrowserTableModel::columnCount_ - 1;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!wanted.count(list[i].url.native())) continue;
            const int r = model_->rowOf(i);
            marked.select(model_->index(r, 0), model_->index(r, last));
            // The lowest matching row becomes the current index; NoUpdate moves focus without
            // touching the selection.
            if (first < 0 || r < first) first = r;
        }
    }
    marking_ = true;
    sel->select(marked, QItemSelectionModel::ClearAndSelect);
    if (first >= 0) sel->setCurrentIndex(model_->index(first, 0), QItemSelectionModel::NoUpdate);
    marking_ = false;
}

void BrowserView::refreshHeader() {
    const bool searching = library_.isSearching();
    up_->setEnabled(!searching);
    count_->setVisible(searching);
    // The chips row shows only while searching and with at least one chip.
    chips_->setVisible(searching && chipsLayout_->count() > 0);
    path_->setVisible(!searching);
    if (searching) count_->setText(resultsText(static_cast<qint64>(library_.results().size()), QLocale()));
    // The path is updated even while hidden, so it is right when the search ends.
    path_->setText(library_.folder() ? QString::fromStdString(library_.folder()->string()) : QString());
    message_->setMessage(library_.message());
    // No note gives empty text, which hides the mark.
    const QString note = library_.searchNote().value_or(QString());
    searchNote_->setVisible(!note.isEmpty());
    searchNote_->setToolTip(note);
    // The mark shows only a symbol: the note is what a screen reader says.
    for (QObject* shown : searchNote_->associatedObjects())
        if (auto* mark = qobject_cast<QAbstractButton*>(shown)) mark->setAccessibleName(note);
    search_->setToolTip(note);
}

void BrowserView::rebuildChips() {
    // Each chip is hidden, detached and deleted later rather than at once; the category chip is
    // then added before the library chip.
    while (QLayoutItem* item = chipsLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    if (const auto& category = library_.category()) {
        QWidget* chip = filterChip(*category, [this] { library_.setCategory(std::nullopt); });
        chip->setObjectName(QStringLiteral("categoryChip"));
        chipsLayout_->addWidget(chip);
    }
    if (const auto& name = library_.libraryFilter()) {
        QWidget* chip = filterChip(*name, [this] { library_.setLibraryFilter(std::nullopt); });
        chip->setObjectName(QStringLiteral("libraryChip"));
        chipsLayout_->addWidget(chip);
    }
    // Chip count changes whether the chips row shows, so the header follows.
    refreshHeader();
}

QWidget* BrowserView::filterChip(const QString& title, std::function<void()> clear) {
    // Takes ownership of `clear`, moving it into the click handler.
    auto* chip = new FilterChipButton(title, chips_);
    // The chip goes away while its own click is handled: run the action
    // once the event loop is back.
    connect(chip, &QAbstractButton::clicked, this, [this, clear = std::move(clear)] {
        QMetaObject::invokeMethod(this, clear, Qt::QueuedConnection);
    });
    return chip;
}

// --- Selection ---

void BrowserView::tableSelectionChanged() {
    // Only changes the user makes reach selection_, as the files in display order.
    if (marking_) return;
    selection_.set(urlsOfRows(*model_, table_->selectionModel()->selectedRows()));
}

void BrowserView::selectionChanged() {
    // Marks rows when the change came from elsewhere (the window, a test).
    const auto shown = urlsOfRows(*model_, table_->selectionModel()->selectedRows());
    bool same = shown.size() == selection_.urls().size();
    for (const fs::path& url : shown) same = same && selection_.contains(url);
    if (!same) markSelection();

    const auto& urls = selection_.urls();
    // This runs for changes from the table too. Exactly one audio file that is not offline is
    // loaded, with the user's autoplay setting deciding whether it plays.
    if (urls.size() == 1 && AudioFileInfo::isAudioFile(urls.front()) && !model_->isOffline(urls.front()))
        player_.load(urls.front(), settings_.value().autoPlay);
}

// With files a and b selected, a right click on b acts on {a, b}, one on c acts on {c}; a row with
// no entry gives an empty set.
std::vector<fs::path> BrowserView::actedOn(int row) const {
    const BrowserEntry* e = model_->entry(row);
    if (!e) return {};
    if (selection_.contains(e->url)) return selection_.urls();
    return {e->url};
}

QSize BrowserView::sizeHint() const {
    using M = BrowserTableModel;
    const QFontMetrics m(table_->font());
    // A cell's text with the margins the table gives it.
    const int margin = 2 * (table_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table_) + 1);
    // Name room for about 32 average characters plus the icon; length as wide as timeText(0);
    // format as wide as a sample summary. The other three columns count only their titles, and
    // scroll bar and frame are added.
    const int name = 32 * m.averageCharWidth() + table_->iconSize().width() + 2 * margin;
    const int length = m.horizontalAdvance(QString::fromStdString(timeText(0))) + margin;
    const int format =
        m.horizontalAdvance(QString::fromStdString(AudioFileInfo::summaryText(48000, "PCM", 24, false, 2))) + margin;
    const int rest = titleWidth(M::description) + titleWidth(M::category) + titleWidth(M::library);
    const int chrome =
        table_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table_) + 2 * table_->frameWidth();
    // Only the width is estimated; the height is QWidget's own hint.
    return {name + length + format + rest + chrome, QWidget::sizeHint().height()};
}

int BrowserView::titleWidth(int column) const {
    const QHeaderView* header = table_->horizontalHeader();
    // The sorted column's arrow takes room beside its title.
    if (header->isSortIndicatorShown() && header->sortIndicatorSection() == column)
        return header->sectionSizeHint(column);
    // The title with its margins, and a few pixels to spare where the
    // style's are thin.
    const int margins = std::max(2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header), 8);
    // A 50 px title with a header margin of 3 gets 8, the floor: 58. With a margin of 6 it gets
    // 62.
    return header->fontMetrics().horizontalAdvance(model_->headerData(column, Qt::Horizontal).toString()) + margins;
}

void BrowserView::fitColumns() {
    // A direct call cancels a pending timed fit.
    fitLater_.stop();
    const int available = table_->viewport()->width();
    // A hidden table or zero width is skipped; the Show event restarts the timer.
    if (!table_->isVisible() || available <= 0) return;
    // What the rows on screen show, each column at its widest (a cell's
    // facts not read yet are asked for, as painting them would).
    QHeaderView* header = table_->horizontalHeader();
    const auto [first, last] = visibleRows();
    Needs needs;
    int least = INT_MAX;
    for (int c = 0; c < BrowserTableModel::columnCount_; ++c) {
        ColumnNeed& n = needs[c];
        n.least = titleWidth(c);
        least = std::min(least, n.least);
        for (int r = first; r <= last; ++r) {
            const QModelIndex index = model_->index(r, c);
            // Empty cells are not measured, so a column whose visible cells are empty keeps
            // content 0.
            if (!model_->data(index).toString().isEmpty())
                n.content = std::max(n.content, table_->sizeHintForIndex(index).width());
        }
        // Columns the user sized are passed as fixed.
        n.fixed = userWidths_[c];
    }
    // The narrowest title becomes the header's minimum; sectionResized enforces each column's own
    // title width.
    header->setMinimumSectionSize(least);
    const Widths widths = shareColumns(needs, available);
    // `fitting_` keeps these widths from being recorded as the user's; only widths that differ are
    // set.
    fitting_ = true;
    for (int c = 0; c < BrowserTableModel::columnCount_; ++c)
        if (header->sectionSize(c) != widths[c]) table_->setColumnWidth(c, widths[c]);
    fitting_ = false;
}

std::pair<int, int> BrowserView::visibleRows() const {
    // rowAt gives -1 where no row is: above, first becomes 0; below, when rows end before the
    // viewport's bottom, last becomes the final row. Three rows in a tall viewport give 0 to 2; an
    // empty model gives 0 to -1, so loops over the range do nothing.
    int first = table_->rowAt(0);
    int last = table_->rowAt(std::max(0, table_->viewport()->height() - 1));
    if (first < 0) first = 0;
    if (last < 0) last = model_->rowCount() - 1;
    return {first, last};
}

void BrowserView::updateVisibleRows() {
    const auto [first, last] = visibleRows();
    model_->setVisibleRows(first, last);
}

// --- Activation ---

void BrowserView::activate(fs::path url) {
    if (AudioFileInfo::isAudioFile(url)) {
        // An offline file is not there to be played.
        if (model_->isOffline(url)) return;
        const uint64_t before = player_.loadGen();
        player_.load(url, false);
        // The shown file, not loaded again: it plays now. Else it plays once
        // the player publishes it, unless another file or a failure comes
        // first.
        if (player_.loadGen() == before && !player_.isLoading() && player_.info() && player_.info()->url == url) {
            pendingPlay_.reset();
            player_.play(0);
        } else {
            // The generation read after load: any later load bumps it, and loadFinished then drops
            // this request.
            pendingPlay_ = PendingPlay{url, player_.loadGen()};
        }
        return;
    }
    // A folder or other file: the search is cleared and the library opens it.
    pendingPlay_.reset();
    library_.setQuery(QString());
    library_.open(url);
}

// The request is used once. A newer generation means another load began; a different or missing
// info means this load did not publish the file.
void BrowserView::loadFinished() {
    if (!pendingPlay_) return;
    const PendingPlay pending = *pendingPlay_;
    pendingPlay_.reset();
    if (player_.loadGen() != pending.loadGen) return;
    if (player_.info() && player_.info()->url == pending.url) player_.play(0);
}

// --- Keys and menu ---

bool BrowserView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad modifier is ignored, so keypad Enter counts as Enter.
        const auto mods = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
            // The key is consumed even when nothing is selected.
            if (!selection_.empty()) activate(selection_.urls().front());
            return true;
        }
        if (key->key() == Qt::Key_Space && mods == Qt::NoModifier) {
            // Consumed, so the table does not act on Space itself.
            player_.togglePlay();
            return true;
        }
    }
    // Shown: the rows it shows can be measured now.
    if (watched == table_ && event->type() == QEvent::Show) fitLater_.start();
    if (watched == table_->viewport() && event->type() == QEvent::Resize) {
        updateVisibleRows();
        // The window resized: the widths the user gave are the view's again.
        if (window()->size() != windowSize_) {
            windowSize_ = window()->size();
            userWidths_.fill(std::nullopt);
        }
        // Only a width change refits, and at once rather than through the timer; a height change
        // just updates the visible rows.
        if (static_cast<QResizeEvent*>(event)->size().width() != static_cast<QResizeEvent*>(event)->oldSize().width())
            fitColumns();
    }
    // All other events go on to QWidget's handling.
    return QWidget::eventFilter(watched, event);
}

void BrowserView::showMenu(const QPoint& pos) {
    const QModelIndex index = table_->indexAt(pos);
    // A click outside the rows gives an empty set.
    const auto set = index.isValid() ? actedOn(index.row()) : std::vector<fs::path>{};
    if (menu_) menu_->deleteLater();
    // popup returns at once, so menu_ holds the menu; it is deleted on close, or later when
    // another menu replaces it.
    menu_ = contextMenu(set, this);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    menu_->popup(table_->viewport()->mapToGlobal(pos));
}

QMenu* BrowserView::contextMenu(const std::vector<fs::path>& urls, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("fileMenu"));
    QAction* editor = menu->addAction(QStringLiteral("Open in Editor"));
    editor->setObjectName(QStringLiteral("openInEditor"));
    // Each action captures `urls` by value, so it acts on the files of the moment the menu opened.
    // With an empty set the editor item is disabled but the others stay enabled and receive the
    // empty list.
    editor->setEnabled(urls.size() == 1);
    connect(editor, &QAction::triggered, this, [this, urls] {
        // The size is checked again, since the action can be triggered even while disabled.
        if (urls.size() == 1) actions_.openEditor(urls.front());
    });
    QAction* temp = menu->addAction(tempEditsTitle(urls.size()));
    temp->setObjectName(QStringLiteral("makeTempEdits"));
    connect(temp, &QAction::triggered, this, [this, urls] { actions_.makeTempEdits(urls); });
    menu->addSeparator();
    QAction* revealItem = menu->addAction(QStringLiteral("Show in File Manager"));
    revealItem->setObjectName(QStringLiteral("reveal"));
    connect(revealItem, &QAction::triggered, this, [this, urls] { reveal_.reveal(urls); });
    QAction* copy = menu->addAction(QStringLiteral("Copy Path"));
    copy->setObjectName(QStringLiteral("copyPath"));
    connect(copy, &QAction::triggered, this, [this, urls] { copyPaths(urls); });
    return menu;
}

void BrowserView::copyPaths(const std::vector<fs::path>& urls) {
    // Nothing to copy leaves the user's clipboard as it was.
    if (urls.empty()) return;
    // Paths are joined with newlines and no trailing one: two files give "a\nb".
    QString text;
    for (size_t i = 0; i < urls.size(); ++i) {
        if (i) text += QLatin1Char('\n');
        text += QString::fromStdString(urls[i].string());
    }
    QGuiApplication::clipboard()->setText(text);
}

}  // namespace qm
