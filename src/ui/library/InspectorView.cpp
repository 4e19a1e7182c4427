/*
 * Builds and runs the metadata form of the inspector column. build() lays out one captioned field
 * per shown tag, a five-star rating row, Save and Revert and, in expert mode, a rename button;
 * load() fills values_, mixed_ and the rating from the catalog or the files. Edits flow from the
 * fields through userEdited() and clickStar() into values_, edited_ and ratingEdited_, which
 * updateButtons() turns into the enabled state of Save and Revert, and save() hands just those to
 * the library model. build() reruns when expert mode flips and keeps values_ and edited_, so
 * showValues() puts typed text back into the new fields.
 */
#include "ui/library/InspectorView.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <optional>

#include "app/core/CountText.h"
#include "app/core/SettingsStore.h"
#include "app/library/LibraryModel.h"
#include "library/Catalog.h"
#include "library/LibraryScanner.h"
#include "library/MetaIO.h"
#include "library/SoundMeta.h"
#include "ui/widgets/ElidedLabel.h"
#include "ui/widgets/Icons.h"
#include "ui/widgets/Style.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Display labels for the known tags, built once on first call; label() falls back to the tag
// itself for any tag missing here.
const std::map<std::string, const char*>& labels() {
    static const std::map<std::string, const char*> table = {
        {"DESCRIPTION", "Description"}, {"CATEGORY", "Category"},
        {"SUBCATEGORY", "Subcategory"}, {"CATID", "CatID"},
        {"FXNAME", "FX name"},          {"KEYWORDS", "Keywords"},
        {"LIBRARY", "Library"},         {"DESIGNER", "Designer"},
        {"SOURCEID", "Source ID"},      {"MICROPHONE", "Microphone"},
        {"MICPERSPECTIVE", "Mic perspective"}, {"LOCATION", "Location"},
        {"NOTES", "Notes"},             {"TRACKTITLE", "Track title"},
        {"USERCATEGORY", "User category"},
    };
    return table;
}

// These two tags get a QPlainTextEdit in build(); every other tag gets a single-line QLineEdit.
bool multiLine(const std::string& tag) { return tag == "DESCRIPTION" || tag == "NOTES"; }

// A multi-line field is as high as its text, between its line limits.
void fitLines(QPlainTextEdit* edit, int minLines, int maxLines) {
    // Counts visual lines, not paragraphs: a block the layout has wrapped counts each of its
    // lines, and a block with no layout yet, or no lines, counts one. Example: DESCRIPTION (limits
    // 2 and 5) with three paragraphs, one wrapped onto four lines, counts 6 and is clamped to 5,
    // and the rest scrolls.
    int lines = 0;
    for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
        lines += b.layout() && b.layout()->lineCount() > 0 ? b.layout()->lineCount() : 1;
    lines = std::clamp(lines, minLines, maxLines);
    const int lineHeight = edit->fontMetrics().lineSpacing();
    // The frame is counted on both sides and the document margin above and below, so exactly
    // `lines` lines fit in the fixed height.
    const int frame = 2 * edit->frameWidth() + int(2 * edit->document()->documentMargin());
    edit->setFixedHeight(lines * lineHeight + frame);
}

}  // namespace

InspectorView::InspectorView(LibraryModel& library, SettingsStore& settings, std::vector<fs::path> urls,
                             QWidget* parent)
    : QWidget(parent), library_(library), settings_(settings), urls_(std::move(urls)) {
    setObjectName(QStringLiteral("inspector"));
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kMaximumWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical scroll bar is always on, so its showing up never takes width from the form.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);
    content_ = new QWidget;
    // The form takes the column's width; its rows shrink rather than
    // run past the edge.
    content_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    scroll->setWidget(content_);

    // The platform's Save key, wherever the focus is in the window.
    auto* shortcut = new QShortcut(QKeySequence::Save, this);
    // Window context lets the shortcut fire while focus is in the browser or sidebar too; it saves
    // only when Save is enabled, that is while a field edit or a rating click is pending.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] {
        if (save_->isEnabled()) save();
    });

    expert_ = settings_.value().expertMode;
    connect(&settings_, &SettingsStore::valueChanged, this, [this] {
        // Only a flip of expert mode rebuilds the form. The rebuild keeps values_ and edited_, so
        // unsaved typing survives the switch, and edits to fields that leaving expert mode hides
        // stay in edited_ and are still written by save().
        if (settings_.value().expertMode == expert_) return;
        expert_ = settings_.value().expertMode;
        build();
    });
    // build() must come first: load() ends in showValues() and updateButtons(), which use fields_
    // and save_.
    build();
    load();
}

QString InspectorView::label(const std::string& tag) {
    const auto it = labels().find(tag);
    return it == labels().end() ? QString::fromStdString(tag) : QString::fromUtf8(it->second);
}

// Expert mode lists every tag SoundMeta::ixmlTags() yields, in its order; otherwise a fixed five.
std::vector<std::string> InspectorView::tags(bool expertMode) {
    if (!expertMode) return {"DESCRIPTION", "CATEGORY", "SUBCATEGORY", "KEYWORDS", "LIBRARY"};
    std::vector<std::string> all;
    for (const auto& row : SoundMeta::ixmlTags()) all.emplace_back(row.tag);
    return all;
}

QString InspectorView::title(const std::vector<fs::path>& urls) {
    // Only a single file shows its name; zero files fall to the count branch and give "0 files".
    if (urls.size() == 1) return QString::fromStdString(urls.front().filename().string());
    return QString::number(urls.size()) + QStringLiteral(" files");
}

QString InspectorView::renameTitle(size_t count) {
    return QString::fromStdString("Rename " + countText(static_cast<int64_t>(count), "file to its UCS name?",
                                                         "files to their UCS names?"));
}

void InspectorView::setUrls(std::vector<fs::path> urls) {
    // An equal list returns early, so a refresh naming the same files in the same order keeps
    // unsaved edits; any other list reloads and drops them.
    if (urls == urls_) return;
    urls_ = std::move(urls);
    title_->setText(title(urls_));
    load();
}

void InspectorView::build() {
    // The old layout goes first because a widget takes only one layout, and QVBoxLayout(content_)
    // below installs the new one. Deleting the direct children removes every field, star and
    // button, so fields_ and stars_ are cleared before they dangle.
    delete content_->layout();
    for (QWidget* child : content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
    fields_.clear();
    stars_.clear();

    form_ = new QVBoxLayout(content_);
    form_->setContentsMargins(12, 12, 12, 12);
    form_->setSpacing(10);

    // A long name wraps onto a second line and is shortened in the middle
    // there, whole in its tooltip.
    title_ = new widgets::ElidedLabel(Qt::ElideMiddle, content_);
    title_->setMaximumLines(2);
    title_->setText(title(urls_));
    style::setTextStyle(title_, style::TextStyle::headline);
    form_->addWidget(title_);

    for (const std::string& tag : tags(expert_)) {
        auto* group = new QWidget(content_);
        auto* v = new QVBoxLayout(group);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(3);
        auto* caption = new QLabel(label(tag), group);
        style::setTextStyle(caption, style::TextStyle::caption);
        style::setTextColour(caption, style::secondaryLabel(palette()));
        v->addWidget(caption);
        QWidget* field = nullptr;
        if (multiLine(tag)) {
            auto* edit = new QPlainTextEdit(group);
            edit->setTabChangesFocus(true);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            // DESCRIPTION fits two to five lines, NOTES one to three; the lambda captures the
            // limits so each text change refits the height.
            const int minLines = tag == "DESCRIPTION" ? 2 : 1;
            const int maxLines = tag == "DESCRIPTION" ? 5 : 3;
            fitLines(edit, minLines, maxLines);
            // textChanged also fires when showValues() sets the text, hence the loading_ check;
            // the height is refit either way.
            connect(edit, &QPlainTextEdit::textChanged, this, [this, edit, tag, minLines, maxLines] {
                fitLines(edit, minLines, maxLines);
                if (!loading_) userEdited(tag, edit->toPlainText().toStdString());
            });
            field = edit;
        } else {
            auto* edit = new QLineEdit(group);
            // A pasted text is taken whole, however long.
            edit->setMaxLength(std::numeric_limits<int>::max());
            // textEdited, unlike textChanged, fires only for the user's typing and not for
            // setText() in showValues(), so no loading_ check is needed.
            connect(edit, &QLineEdit::textEdited, this,
                    [this, tag](const QString& text) { userEdited(tag, text.toStdString()); });
            field = edit;
        }
        // The object name is the tag itself, so a field can be found by name.
        field->setObjectName(QString::fromStdString(tag));
        v->addWidget(field);
        // fields_ holds only the tags shown in the current mode; field() returns null for the
        // rest.
        fields_[tag] = field;
        form_->addWidget(group);
    }

    // The rating row.
    auto* ratingRow = new QHBoxLayout;
    ratingRow->setSpacing(2);
    auto* ratingLabel = new QLabel(QStringLiteral("Rating"), content_);
    style::setTextStyle(ratingLabel, style::TextStyle::caption);
    style::setTextColour(ratingLabel, style::secondaryLabel(palette()));
    ratingRow->addWidget(ratingLabel);
    ratingRow->addStretch(1);
    for (int i = 1; i <= 5; ++i) {
        auto* star = new QToolButton(content_);
        star->setAutoRaise(true);
        star->setObjectName(QStringLiteral("star%1").arg(i));
        star->setAccessibleName(i == 1 ? QStringLiteral("1 star") : QStringLiteral("%1 stars").arg(i));
        // Each star's click goes to clickStar() with its 1-based number.
        connect(star, &QToolButton::clicked, this, [this, i] { clickStar(i); });
        stars_.push_back(star);
        ratingRow->addWidget(star);
    }
    form_->addLayout(ratingRow);

    // The buttons.
    auto* buttons = new QHBoxLayout;
    save_ = new QPushButton(QStringLiteral("Save"), content_);
    save_->setDefault(true);
    // The tooltip names the platform's Save key in its native form, the key the window shortcut
    // answers to.
    save_->setToolTip(QKeySequence(QKeySequence::Save).toString(QKeySequence::NativeText));
    connect(save_, &QPushButton::clicked, this, &InspectorView::save);
    revert_ = new QPushButton(QStringLiteral("Revert"), content_);
    // Revert reruns load(), rereading the catalog or files and dropping every pending edit.
    connect(revert_, &QPushButton::clicked, this, &InspectorView::load);
    buttons->addWidget(save_);
    buttons->addWidget(revert_);
    buttons->addStretch(1);
    form_->addLayout(buttons);
    // Reset on each rebuild, so rename_, and renameButton(), is null outside expert mode.
    rename_ = nullptr;
    if (expert_) {
        // A row of its own: beside Save and Revert it would not fit the
        // column at its narrowest.
        auto* renameRow = new QHBoxLayout;
        rename_ = new QPushButton(QStringLiteral("Rename to UCS"), content_);
        rename_->setToolTip(QStringLiteral("Renames to CatID_FXName_Designer_Source"));
        connect(rename_, &QPushButton::clicked, this, &InspectorView::askRename);
        renameRow->addWidget(rename_);
        renameRow->addStretch(1);
        form_->addLayout(renameRow);
    }

    auto* footer = new QLabel(QString::fromUtf8(kFooter), content_);
    footer->setWordWrap(true);
    style::setTextStyle(footer, style::TextStyle::caption2);
    style::setTextColour(footer, style::secondaryLabel(palette()));
    form_->addWidget(footer);
    form_->addStretch(1);

    // A rebuild shows the current values_, rating and edit state at once, without rereading
    // anything.
    showValues();
    showStars();
    updateButtons();
}

void InspectorView::load() {
    std::vector<SoundMeta> metas;
    metas.reserve(urls_.size());
    const std::shared_ptr<Catalog>& catalog = library_.catalog();
    for (const fs::path& url : urls_) {
        std::optional<SoundMeta> meta;
        // A file's catalog row, looked up by canonical path, is used when there is a catalog and a
        // row; otherwise the file itself is read on this thread.
        if (catalog)
            if (auto row = catalog->row(LibraryScanner::canonical(url.string()))) meta = row->meta();
        if (!meta) {
            try {
                meta = MetaIO::read(url);
            } catch (const std::exception&) {
                meta = SoundMeta{};  // unreadable or gone: an empty record
            }
        }
        metas.push_back(std::move(*meta));
    }

    values_.clear();
    mixed_.clear();
    // Each tag's text is gathered across files through its SoundMeta member pointer, stopping at
    // the second distinct value. One distinct value becomes the shared value; two or more make the
    // tag mixed with an empty value. Example: descriptions "rain", "rain", "wind" give mixed and
    // empty. With no files the set stays empty, so every tag is mixed.
    for (const auto& row : SoundMeta::ixmlTags()) {
        const std::string tag(row.tag);
        std::set<std::string> distinct;
        for (const SoundMeta& m : metas) {
            distinct.insert(m.*row.field);
            if (distinct.size() > 1) break;
        }
        if (distinct.size() == 1) {
            values_[tag] = *distinct.begin();
        } else {
            mixed_.insert(tag);
            values_[tag] = std::string();
        }
    }
    // Loading drops every pending field edit and the rating click.
    edited_.clear();
    const bool sameRating = std::all_of(metas.begin(), metas.end(),
                                        [&](const SoundMeta& m) { return m.rating == metas.front().rating; });
    // The rating shows only when all files agree, clamped to 0..5; otherwise, or with no files, it
    // is 0. Example: ratings 3 and 3 give 3; 3 and 4 give 0; a stored 7 gives 5.
    rating_ = !metas.empty() && sameRating ? int(std::clamp<int64_t>(metas.front().rating, 0, 5)) : 0;
    ratingEdited_ = false;

    showValues();
    showStars();
    updateButtons();
}

void InspectorView::save() {
    std::map<std::string, std::string> changes;
    // Only touched tags go to the library model, each with the text left in values_; the rating is
    // passed only if a star was clicked, else as nullopt.
    for (const std::string& tag : edited_) {
        const auto it = values_.find(tag);
        changes[tag] = it == values_.end() ? std::string() : it->second;
    }
    const std::optional<int64_t> rating = ratingEdited_ ? std::optional<int64_t>(rating_) : std::nullopt;
    library_.save(changes, rating, urls_);
    // Nothing is reloaded after saving: values_ keeps what was typed and mixed_ stays as load()
    // found it, so a tag in mixed_ gets its Mixed placeholder back, seen while its field is empty.
    edited_.clear();
    ratingEdited_ = false;
    for (const auto& [tag, field] : fields_) {
        const QString text = mixed_.count(tag) ? QString::fromUtf8(kMixed) : QString();
        if (auto* line = qobject_cast<QLineEdit*>(field)) line->setPlaceholderText(text);
        if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) plain->setPlaceholderText(text);
    }
    updateButtons();
}

void InspectorView::askRename() {
    // confirmRename_ stays true from here until the box finishes, whichever way it ends.
    confirmRename_ = true;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and opened without blocking; the box deletes itself on close, and confirm_, a
    // QPointer, turns null then.
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(renameTitle(urls_.size()));
    box->setText(renameTitle(urls_.size()));
    box->setInformativeText(QStringLiteral("DAW sessions that reference the old names will need to relink."));
    QPushButton* rename = box->addButton(QStringLiteral("Rename"), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(rename);
    confirm_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, rename] {
        confirmRename_ = false;
        // Only the Rename button renames, using urls_ as they are when the box finishes; Cancel or
        // closing just clears confirmRename_.
        if (box->clickedButton() == rename) library_.renameToUCS(urls_);
    });
    box->open();
}

QWidget* InspectorView::field(const std::string& tag) const {
    const auto it = fields_.find(tag);
    return it == fields_.end() ? nullptr : it->second;
}

QString InspectorView::placeholder(const std::string& tag) const {
    QWidget* f = field(tag);
    if (auto* line = qobject_cast<QLineEdit*>(f)) return line->placeholderText();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(f)) return plain->placeholderText();
    return {};
}

QAbstractButton* InspectorView::star(int i) const {
    // Stars are numbered from 1; any number outside 1..stars_.size() yields null.
    return i >= 1 && i <= int(stars_.size()) ? stars_[size_t(i - 1)] : nullptr;
}

void InspectorView::userEdited(const std::string& tag, const std::string& text) {
    // Any edit, even one back to the loaded text, marks the tag edited, and clearing the
    // placeholder drops the Mixed hint from a touched field.
    values_[tag] = text;
    edited_.insert(tag);
    QWidget* f = field(tag);
    if (auto* line = qobject_cast<QLineEdit*>(f)) line->setPlaceholderText({});
    if (auto* plain = qobject_cast<QPlainTextEdit*>(f)) plain->setPlaceholderText({});
    updateButtons();
}

void InspectorView::clickStar(int i) {
    // Clicking the current rating's star clears it to 0; any other star sets that rating. Example:
    // at 3, clicking 3 gives 0 and clicking 5 gives 5. The rating counts as edited either way,
    // even if clicks return it to the loaded value.
    rating_ = rating_ == i ? 0 : i;
    ratingEdited_ = true;
    showStars();
    updateButtons();
}

void InspectorView::showValues() {
    // loading_ brackets the writes so textChanged from the plain-text fields is not taken as the
    // user's edit.
    loading_ = true;
    for (const auto& [tag, field] : fields_) {
        const auto it = values_.find(tag);
        const QString text = it == values_.end() ? QString() : QString::fromStdString(it->second);
        // The Mixed hint shows only for a mixed tag the user has not touched, so a rebuild does
        // not bring it back over an edited field.
        const QString hint = mixed_.count(tag) && !edited_.count(tag) ? QString::fromUtf8(kMixed) : QString();
        if (auto* line = qobject_cast<QLineEdit*>(field)) {
            line->setText(text);
            // Cursor at 0 shows a long value from its start.
            line->setCursorPosition(0);
            line->setPlaceholderText(hint);
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
            // Plain text is replaced only when it differs, leaving an unchanged field's cursor and
            // scroll position alone.
            if (plain->toPlainText() != text) plain->setPlainText(text);
            plain->setPlaceholderText(hint);
        }
    }
    loading_ = false;
}

void InspectorView::showStars() {
    for (int i = 1; i <= int(stars_.size()); ++i) {
        // Stars 1 to rating_ are filled in yellow, the rest outlined in the secondary label
        // colour; rating 2 fills stars 1 and 2, and the filled property records each button's
        // state.
        const bool filled = rating_ >= i;
        QToolButton* star = stars_[size_t(i - 1)];
        star->setIcon(filled ? icons::symbol(QStringLiteral("star.fill"), style::yellow())
                             : icons::symbol(QStringLiteral("star"), style::secondaryLabel(palette())));
        star->setProperty("filled", filled);
    }
}

void InspectorView::updateButtons() {
    // Save and Revert are enabled together, exactly while a field edit or a rating click is
    // pending; the Save shortcut checks the same state.
    const bool any = !edited_.empty() || ratingEdited_;
    save_->setEnabled(any);
    revert_->setEnabled(any);
}

}  // namespace qm
