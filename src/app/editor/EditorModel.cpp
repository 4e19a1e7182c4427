/*
 * Holds the audio document being edited and everything the editor shows and does with it:
 * selection, cursor, view, undo history, playback, analysis, pins and temp-edit plans. Each edit
 * replaces the whole channel set through push, which keeps a bounded undo stack of shared
 * snapshots and then refreshes peaks, revision and view through contentChanged, usually starting a
 * new analysis. Slow work such as loading, analysis, long effects, playback preparation and
 * writing edits runs on the pool through background and comes back as a Deliver run on the main
 * thread. Each of these paths checks a generation counter (loadGen_, docGen_, analysisGen_ or
 * playGen_), so a result from an older request or another file is dropped.
 */
#include "app/editor/EditorModel.h"

#include <QPointer>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <new>
#include <utility>

#include "analysis/Signal.h"
#include "app/core/Handoff.h"
#include "app/core/SettingsStore.h"
#include "audio/FrameSource.h"
#include "spatial/MixBuilder.h"
#include "playback/PlaybackEngine.h"
#include "audio/Speakers.h"
#include "audio/WavFileWriter.h"
#include "edit/TempEditPlanner.h"
#include "edit/TempEditRenderer.h"
#include "platform/AppError.h"
#include "platform/FileAccess.h"

namespace qm {

namespace {

// Falls back to 8 GiB when sysconf cannot report the page count or page size.
uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return uint64_t(8) << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// Bytes of sample data in a snapshot, counting every channel.
uint64_t bytesOf(const EditOps::Channels& channels) {
    uint64_t n = 0;
    for (const auto& c : channels) n += c.size() * sizeof(float);
    return n;
}

// The length is taken from the first channel.
int64_t lengthOf(const EditOps::Channels& channels) {
    return channels.empty() ? 0 : static_cast<int64_t>(channels[0].size());
}

constexpr std::string_view kWritingEdits = "Writing edits\u2026";

// Nearest integer, halves away from zero.
int64_t roundFrame(double x) { return static_cast<int64_t>(std::llround(x)); }

// An AppError supplies its own description; any other exception falls back to what().
std::string describe(const std::exception& e) {
    if (auto* app = dynamic_cast<const AppError*>(&e)) return app->description();
    return e.what();
}

}  // namespace

int64_t EditorModel::Doc::frames() const { return channels ? lengthOf(*channels) : 0; }

// Undo may hold a quarter of physical memory, capped at 2 GiB, and a file may load when its
// samples take at most half: 16 GiB gives a 2 GiB undo budget and an 8 GiB load limit.
EditorModel::EditorModel(PlaybackEngine& engine, SettingsStore& settings, QObject* parent)
    : QObject(parent),
      engine_(engine),
      settings_(settings),
      undoBudgetBytes_(std::min<uint64_t>(uint64_t(2) << 30, physicalMemory() / 4)),
      loadLimitBytes_(physicalMemory() / 2) {}

EditorModel::~EditorModel() = default;

// --- Plumbing ---

void EditorModel::background(std::function<Deliver()> work) {
    // If the model is destroyed while the work runs, the QPointer is null and the delivery is
    // dropped; an empty Deliver is skipped as well.
    QPointer<EditorModel> self(this);
    handoff::toPool([self, work = std::move(work)] {
        // work runs on a pool thread, so it captures what it needs by value and touches the model
        // only through the Deliver it returns.
        Deliver deliver = work();
        handoff::toThreadOf(nullptr, [self, deliver = std::move(deliver)] {
            if (self && deliver) deliver(*self);
        });
    });
}

void EditorModel::setBusy(std::optional<std::string> text) {
    if (busy_ == text) return;
    busy_ = std::move(text);
    emit busyChanged();
}

// Clears the busy text only if it is still this one, so one task finishing does not clear a busy
// text another task has set since.
void EditorModel::clearBusy(std::string_view text) {
    if (busy_ == text) setBusy(std::nullopt);
}

void EditorModel::setMessage(std::optional<std::string> text) {
    if (message_ == text) return;
    message_ = std::move(text);
    emit messageChanged();
}

void EditorModel::setView(int64_t start, int64_t length) {
    if (viewStart_ == start && viewLength_ == length) return;
    viewStart_ = start;
    viewLength_ = length;
    emit viewChanged();
}

void EditorModel::setIsPlaying(bool on) {
    if (isPlaying_ == on) return;
    isPlaying_ = on;
    emit isPlayingChanged();
}

void EditorModel::setAnalyzing(bool on) {
    if (analyzing_ == on) return;
    analyzing_ = on;
    emit analyzingChanged();
}

void EditorModel::setPins(std::optional<Pins> pins) {
    if (pins_ == pins) return;
    pins_ = std::move(pins);
    emit pinsChanged();
}

void EditorModel::setPlans(std::vector<EditPlan> plans) {
    if (plans_ == plans) return;
    plans_ = std::move(plans);
    emit plansChanged();
}

// Orders a reversed range and clamps it into the document; a range that collapses, or any range
// with no document, clears the selection. {900, 100} in a 500-frame document becomes {100, 500}.
void EditorModel::setSelection(const std::optional<FrameRange>& range) {
    std::optional<FrameRange> clamped;
    if (range && doc_) {
        const int64_t frames = doc_->frames();
        const int64_t lo = std::clamp(std::min(range->lower, range->upper), int64_t(0), frames);
        const int64_t hi = std::clamp(std::max(range->lower, range->upper), int64_t(0), frames);
        if (hi > lo) clamped = FrameRange{lo, hi};
    }
    if (selection_ == clamped) return;
    selection_ = clamped;
    emit selectionChanged();
}

void EditorModel::setCursor(qint64 frame) {
    // With no document the cursor is held at 0.
    const int64_t clamped = std::clamp<int64_t>(frame, 0, doc_ ? doc_->frames() : 0);
    if (cursor_ == clamped) return;
    cursor_ = clamped;
    emit cursorChanged();
}

void EditorModel::setSnap(bool on) {
    if (snap_ == on) return;
    snap_ = on;
    emit snapChanged();
}

void EditorModel::setClick(bool on) {
    if (click_ != on) {
        click_ = on;
        emit clickChanged();
    }
    // Restarting from the playhead makes the change heard at once; this happens even when the
    // value was already set.
    if (isPlaying_) play(static_cast<int64_t>(playhead_.frame()));
}

void EditorModel::setLoopPlayback(bool on) {
    if (loopPlayback_ == on) return;
    loopPlayback_ = on;
    emit loopPlaybackChanged();
}

void EditorModel::setPreRoll(bool on) {
    if (preRoll_ == on) return;
    preRoll_ = on;
    emit preRollChanged();
}

void EditorModel::setSolo(const std::set<int>& lanes) {
    if (solo_ == lanes) return;
    solo_ = lanes;
    emit soloChanged();
}

void EditorModel::setMute(const std::set<int>& lanes) {
    if (mute_ == lanes) return;
    mute_ = lanes;
    emit muteChanged();
}

void EditorModel::setScope(const std::optional<std::set<int>>& lanes) {
    if (scope_ == lanes) return;
    scope_ = lanes;
    emit scopeChanged();
}

void EditorModel::setOptions(const TempEditOptions& options) {
    if (options_ == options) return;
    options_ = options;
    // Plans are rebuilt before optionsChanged, so listeners see plans that match the new options.
    replan();
    emit optionsChanged();
}

// --- Document ---

void EditorModel::open(const std::filesystem::path& url) {
    // Playback of the old document stops before its replacement loads.
    stop();
    setBusy("Loading\u2026");
    setMessage(std::nullopt);
    // Each open bumps loadGen_, so only the latest request's result or error lands.
    const uint64_t gen = ++loadGen_;
    const uint64_t limit = loadLimitBytes_;
    background([url, gen, limit]() -> Deliver {
        try {
            AudioFileInfo info = AudioFileInfo::load(url);
            // Refused at 1800 s (30 minutes) or more; a file reporting no sample rate skips this
            // check.
            if (info.sampleRate > 0 && static_cast<double>(info.frames) / info.sampleRate >= 1800)
                throw AppError(kTooLong, "Files over 30 minutes don't open in the editor");
            // The whole file lives in memory, and undo adds copies: refuse a
            // file the machine cannot hold rather than let it be killed.
            const double bytes = static_cast<double>(std::max<int64_t>(info.frames, 0)) *
                                 std::max(info.channels, 1) * sizeof(float);
            // Ten minutes of stereo at 48000 Hz is 28800000 frames × 2 × 4 bytes, about 230 MB;
            // the product is taken as a double so a huge frame count cannot overflow.
            if (bytes > static_cast<double>(limit)) throw AppError(kTooLarge, "File too large to load");
            PlanarAudio audio = Signal::readPlanar(url);
            Doc doc{url, std::move(info), std::make_shared<const Channels>(std::move(audio.channels)),
                    audio.sampleRate, false};
            return [gen, doc = std::move(doc)](EditorModel& m) { m.finishOpen(gen, doc); };
        } catch (const std::bad_alloc&) {
            return [gen](EditorModel& m) {
                if (gen != m.loadGen_) return;
                m.setBusy(std::nullopt);
                m.setMessage("File too large to load");
            };
        } catch (const std::exception& e) {
            return [gen, text = describe(e)](EditorModel& m) {
                if (gen != m.loadGen_) return;
                m.setBusy(std::nullopt);
                m.setMessage(text);
            };
        }
    });
}

// Installs a loaded document, unless a newer open has started; it drops undo, redo, the export
// record, analysis, pins and plans, and resets selection, cursor and view before contentChanged
// starts a new analysis.
void EditorModel::finishOpen(uint64_t loadGen, Doc doc) {
    if (loadGen != loadGen_) return;
    // Bumping docGen_ makes pending effects and edit exports of the previous file leave this one
    // alone.
    ++docGen_;
    const int channels = static_cast<int>(doc.channels->size());
    doc_ = std::move(doc);
    undoStack_.clear();
    redoStack_.clear();
    emit docChanged();
    setSelection(std::nullopt);
    setCursor(0);
    const int64_t frames = doc_->frames();
    // The view is at least one frame long, even for an empty file.
    setView(0, frames > 0 ? frames : 1);
    if (lastExport_) {
        lastExport_.reset();
        emit lastExportChanged();
    }
    if (analysis_) {
        analysis_.reset();
        emit analysisChanged();
    }
    setPins(std::nullopt);
    setPlans({});
    // Lanes of the previous file that this one does not have would make an
    // effect or the mix read channels that do not exist.
    auto within = [channels](std::set<int> lanes) {
        std::erase_if(lanes, [channels](int i) { return i < 0 || i >= channels; });
        return lanes;
    };
    setSolo(within(solo_));
    setMute(within(mute_));
    if (scope_) setScope(within(*scope_));
    // The new file is analysed at once; its pins and plans arrive with that analysis.
    contentChanged(true);
    setBusy(std::nullopt);
}

// Needs doc_ to be set. Rebuilds peaks and bumps revision, then pulls cursor, selection and view
// back inside a document that may have shrunk.
void EditorModel::contentChanged(bool reanalyze) {
    peaks_.rebuild(*doc_->channels);
    ++revision_;
    emit revisionChanged();
    const int64_t frames = doc_->frames();
    setCursor(std::min<int64_t>(cursor_, frames));
    if (selection_ && selection_->upper > frames) setSelection(std::nullopt);
    // A view from 1000 to 3000 in a document cut to 2500 frames becomes 500 to 2500, keeping its
    // length where it fits.
    if (viewStart_ + viewLength_ > frames) {
        const int64_t length = std::max<int64_t>(std::min(viewLength_, frames), 1);
        setView(std::max<int64_t>(frames - length, 0), length);
    }
    if (reanalyze) analyze(std::nullopt, std::nullopt);
}

void EditorModel::replaceContent(std::shared_ptr<const Channels> channels) {
    doc_->channels = std::move(channels);
    emit docChanged();
}

void EditorModel::push(Channels channels, Push how) {
    undoStack_.push_back(doc_->channels);
    // At most kUndoSteps snapshots are kept.
    if (undoStack_.size() > kUndoSteps) undoStack_.pop_front();
    uint64_t held = 0;
    for (const auto& s : undoStack_) held += bytesOf(*s);
    size_t dropped = 0;
    // The oldest snapshots are dropped until the total fits the budget; a single snapshot larger
    // than the budget empties the stack, and the message says so.
    while (!undoStack_.empty() && held > undoBudgetBytes_) {
        held -= bytesOf(*undoStack_.front());
        undoStack_.pop_front();
        ++dropped;
    }
    redoStack_.clear();
    doc_->dirty = true;
    replaceContent(std::make_shared<const Channels>(std::move(channels)));
    if (dropped > 0)
        setMessage(undoStack_.empty() ? std::string("Not enough memory to undo this edit")
                                      : fmt::format("Undo memory full: the {} oldest step{} dropped", dropped,
                                                    dropped == 1 ? " was" : "s were"));
    contentChanged(how.reanalyze);
}

// Moves the current snapshot onto redo and restores the last one; the dirty flag is left as it is,
// and the restored content is analysed again.
void EditorModel::undo() {
    if (!doc_ || undoStack_.empty()) return;
    auto snapshot = std::move(undoStack_.back());
    undoStack_.pop_back();
    redoStack_.push_back(doc_->channels);
    replaceContent(std::move(snapshot));
    contentChanged(true);
}

void EditorModel::redo() {
    if (!doc_ || redoStack_.empty()) return;
    auto snapshot = std::move(redoStack_.back());
    redoStack_.pop_back();
    undoStack_.push_back(doc_->channels);
    replaceContent(std::move(snapshot));
    contentChanged(true);
}

// With no selection, commands act on the whole document.
FrameRange EditorModel::range() const {
    if (selection_) return *selection_;
    return FrameRange{0, doc_ ? doc_->frames() : 0};
}

// --- Clipboard and selection commands ---

void EditorModel::cut() {
    if (!doc_ || !selection_) return;
    const auto [lo, hi] = *selection_;
    EditOps::clipboard = EditOps::slice(*doc_->channels, lo, hi);
    emit clipboardChanged();
    // The clipboard slice is taken from the same unchanged channels that are then spliced.
    push(EditOps::splice(*doc_->channels, lo, hi), {.reanalyze = true});
    setCursor(lo);
    setSelection(std::nullopt);
}

void EditorModel::copy() {
    if (!doc_ || !selection_) return;
    EditOps::clipboard = EditOps::slice(*doc_->channels, selection_->lower, selection_->upper);
    emit clipboardChanged();
}

void EditorModel::paste() {
    if (!doc_ || !EditOps::clipboard || EditOps::clipboard->empty()) return;
    const Channels clip = *EditOps::clipboard;
    // A selection is replaced by the clip, otherwise the clip is inserted at the cursor; either
    // way the pasted frames end up selected, so a 1000-frame clip at 500 selects 500 to 1500.
    const int64_t at = selection_ ? selection_->lower : cursor_;
    push(selection_ ? EditOps::replaceRegion(*doc_->channels, selection_->lower, selection_->upper, clip)
                    : EditOps::insert(*doc_->channels, cursor_, clip),
         {.reanalyze = true});
    setSelection(FrameRange{at, at + lengthOf(clip)});
}

void EditorModel::deleteSelection() {
    if (!doc_ || !selection_) return;
    const auto [lo, hi] = *selection_;
    push(EditOps::splice(*doc_->channels, lo, hi), {.reanalyze = true});
    setCursor(lo);
    setSelection(std::nullopt);
}

void EditorModel::trim() {
    if (!doc_ || !selection_) return;
    const auto [lo, hi] = *selection_;
    // Keeps only the selected frames, which then start at frame 0.
    push(EditOps::slice(*doc_->channels, lo, hi), {.reanalyze = true});
    setSelection(std::nullopt);
    setCursor(0);
    setView(0, std::max<int64_t>(hi - lo, 1));
}

void EditorModel::silence() {
    if (!doc_ || !selection_) return;
    // Pushed without an explicit Push, unlike the commands that change the length.
    push(EditOps::silence(*doc_->channels, selection_->lower, selection_->upper));
}

// --- Effects and macros ---

void EditorModel::apply(const std::string& effectId) {
    // Looks the effect up by id; an unknown id does nothing.
    if (!doc_) return;
    const auto& rows = EditOps::effects();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& e) { return e.id == effectId; });
    if (row == rows.end()) return;
    EditOps::Lanes lanes;
    // With a scope, lanes holds only those of its indices that exist in this document, possibly
    // none; without a scope it stays unset.
    if (scope_) {
        const int channels = static_cast<int>(doc_->channels->size());
        lanes.emplace();
        for (int i : *scope_)
            if (i >= 0 && i < channels) lanes->push_back(i);
    }
    const auto r = range();
    push(row->apply(*doc_->channels, doc_->sampleRate, r.lower, r.upper, lanes));
}

void EditorModel::run(Macro macro) {
    if (!doc_) return;
    const auto& ch = *doc_->channels;
    const double sr = doc_->sampleRate;
    const auto [lo, hi] = range();
    switch (macro) {
        case Macro::topAndTails: push(EditOps::topAndTails(ch, sr)); return;
        case Macro::hiPass: push(EditOps::hiPass200(ch, sr)); return;
        case Macro::mono: push(EditOps::monoFold(ch, lo, hi)); return;
        case Macro::swap: push(EditOps::swapLR(ch, lo, hi)); return;
        case Macro::seamlessLoop: {
            int64_t start = lo, end = hi;
            bool carryTail = true;
            if (pins_) {
                // With pins and no selection, the loop pins give the span; carryTail is false when
                // the loop ends before the music does.
                if (!selection_ && pins_->loopStart < pins_->loopEnd) {
                    start = frame(pins_->loopStart);
                    end = frame(pins_->loopEnd);
                }
                carryTail = frame(pins_->loopEnd) >= frame(pins_->musicEnd);
            }
            auto loop = EditOps::seamlessLoop(ch, sr, start, end, carryTail);
            if (!loop) {
                setMessage("Selection is too short to loop");
                return;
            }
            push(std::move(loop->channels), {.reanalyze = true});
            setSelection(std::nullopt);
            setLoopPlayback(true);
            return;
        }
        case Macro::verbTail:
        case Macro::texture: {
            const bool verb = macro == Macro::verbTail;
            const std::string busyText = verb ? "Ringing it out\u2026" : "Dissolving\u2026";
            setBusy(busyText);
            // Keyed to docGen_: the result is dropped only if another file was opened meanwhile.
            const uint64_t gen = docGen_;
            // lo and hi are copied by name: clang 14 cannot capture structured bindings.
            background([channels = doc_->channels, sr, lo = lo, hi = hi, verb, gen, busyText]() -> Deliver {
                try {
                    const auto region = verb ? EditOps::verbTail(*channels, sr, lo, hi)
                                             : EditOps::texture(*channels, sr, lo, hi);
                    // Held by a shared_ptr so the delivery can move it into push.
                    auto result = std::make_shared<Channels>(EditOps::replaceRegion(*channels, lo, hi, region));
                    return [gen, result, busyText](EditorModel& m) {
                        // Audio made from another file must not land in this one.
                        if (gen != m.docGen_) return;
                        m.clearBusy(busyText);
                        m.push(std::move(*result), {.reanalyze = true});
                    };
                } catch (const std::exception& e) {
                    return [gen, text = describe(e), busyText](EditorModel& m) {
                        if (gen != m.docGen_) return;
                        m.clearBusy(busyText);
                        m.setMessage(text);
                    };
                }
            });
            return;
        }
    }
}

// --- Save As ---

std::optional<std::filesystem::path> EditorModel::saveAsSuggestion() const {
    if (!doc_) return std::nullopt;
    // song.flac suggests song edit.wav in the same folder.
    return doc_->url.parent_path() / (doc_->url.stem().string() + " edit.wav");
}

void EditorModel::saveAs(const std::filesystem::path& url) {
    if (!doc_ || url.empty()) return;
    const int channels = static_cast<int>(doc_->channels->size());
    uint32_t mask = 0;
    // File channel k holds document channel order[k]: a mask's speakers are
    // stored in the order of its bits, whatever order the document has.
    std::vector<int> order(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) order[static_cast<size_t>(c)] = c;
    if (const auto* list = doc_->info.detected.speakerList(); list && static_cast<int>(list->size()) == channels) {
        // Mono and stereo get fixed masks (centre; front left and right); other layouts go through
        // WaveMask, which also gives the order in which the file must store the speakers.
        if (*list == std::vector<SpeakerID>{SpeakerID::C}) {
            mask = 4;
        } else if (*list == std::vector<SpeakerID>{SpeakerID::L, SpeakerID::R}) {
            mask = 3;
        } else if (auto m = WaveMask::mask(*list)) {
            mask = m->mask;
            // order[k] is the document channel that holds the k-th speaker in mask order.
            for (size_t k = 0; k < m->order.size(); ++k) order[k] = *speaker::firstIndex(*list, m->order[k]);
        }
    }
    try {
        // The user chose the name: a link there stays a link to the file it names.
        FileAccess::writeThroughTemporary(
            url,
            [&](FileAccess::TemporaryFile& file) {
                WavFileWriter writer(file.fd(), file.displayName(), doc_->sampleRate, channels, mask,
                                     "Edited in Quillmarsh from " + doc_->url.filename().string());
                writer.appendAll(*doc_->channels, order);
                writer.finish();
            },
            FileAccess::AtLink::follow);
    } catch (const std::exception& e) {
        setMessage(describe(e));
        return;
    }
    // Only a successful write clears the dirty flag.
    if (doc_->dirty) {
        doc_->dirty = false;
        emit docChanged();
    }
    setMessage("Saved " + url.filename().string());
}

// --- Playback ---

void EditorModel::play(std::optional<int64_t> from) {
    if (!doc_) return;
    const int64_t frames = doc_->frames();
    // Starts from the frame given, else from the selection's start, else from the cursor.
    int64_t start = from ? *from : selection_ ? selection_->lower : cursor_;
    // Pre-roll moves only an implicit start back 2 s (96000 frames at 48000 Hz), never below 0.
    if (!from && preRoll_) start = std::max<int64_t>(start - static_cast<int64_t>(2 * doc_->sampleRate), 0);
    int64_t end = frames;
    // Without looping, playback stops at the selection's end.
    if (selection_ && !loopPlayback_) end = selection_->upper;
    // Without a loop the region is unused; the reader still gets one inside the file.
    FrameRange loopRange{0, end};
    if (loopPlayback_) loopRange = selection_ ? *selection_ : FrameRange{0, frames};
    // A start at or past the end, such as a cursor at the file's end, restarts from the selection
    // or the file's beginning.
    if (start >= end) start = selection_ ? selection_->lower : 0;
    startPlayback(doc_->channels,
                  {.start = start, .end = end, .loop = loopPlayback_, .loopStart = loopRange.lower,
                   .loopEnd = loopRange.upper},
                  true);
}

// Begins an engine session at once and prepares it on the pool; the main thread then starts it
// only if no newer play, stop or yield came meanwhile. Returns false only when the session could
// not be begun.
bool EditorModel::startPlayback(std::shared_ptr<const Channels> channels, const StreamRange& range,
                                bool followsDoc) {
    if (!doc_) return false;
    if (onWillPlay) onWillPlay();
    const OutputProfile profile = settings_.activeProfile();
    std::vector<MemorySource::Click> clickList;
    // Only playback of the document gets clicks; a rendered audition has no beat grid of its own.
    if (followsDoc)
        for (auto [f, accent] : clicks()) clickList.push_back({f, accent});
    const double sampleRate = doc_->sampleRate;
    const int inputs = static_cast<int>(channels->size());
    std::shared_ptr<PlaybackSession> session;
    try {
        session = engine_.begin({
            .deviceUID = profile.deviceUID,
            .binaural = profile.kind == OutputProfile::Kind::headphones,
            .mix = [&](int deviceChannels) { return mix(profile, inputs, deviceChannels); },
            .source = [channels, sampleRate, clickList = std::move(clickList)] {
                return std::make_shared<MemorySource>(*channels, sampleRate, clickList);
            },
            .range = range,
        });
    } catch (const std::exception& e) {
        setMessage(describe(e));
        return false;
    }
    session_ = session;
    // Playing on another sound system than its last start (one lost, one
    // back) is said, as the player says it.
    const std::string before = std::exchange(sessionSystem_, engine_.outputSystem());
    if (auto notice = engine_.outputNotice(before)) setMessage(*notice);
    sessionChannels_ = channels;
    sessionFollowsDoc_ = followsDoc;
    // This start's number; stop, yield and newer starts raise playGen_ and so void it.
    const uint64_t gen = ++playGen_;
    background([=]() -> Deliver {
        try {
            session->prepare();
        } catch (const std::exception& e) {
            return [gen, text = describe(e)](EditorModel& m) {
                if (gen == m.playGen_) m.setMessage(text);
            };
        }
        return [=](EditorModel& m) {
            if (gen != m.playGen_) return;
            try {
                // When start returns false, playback ends quietly and isPlaying stays off.
                if (!session->start()) return;
            } catch (const std::exception& e) {
                m.setMessage(describe(e));
                return;
            }
            m.setIsPlaying(true);
            // The playhead starts at the range's start, and the timer then follows the session.
            m.playhead_.setFrame(static_cast<double>(range.start));
            m.startTimer(followsDoc);
        };
    });
    return true;
}

// As the audition player does: from the frame reached, on whatever output
// there is now (the start says so when that is of another sound system
// than before, or the silent one), or saying that none opens.
void EditorModel::followOutput() {
    StreamRange range = session_->range();
    // Resumes from the session's position, capped at the range's end.
    range.start = std::min(static_cast<int64_t>(session_->position()), range.end);
    setIsPlaying(false);
    stopTimer();
    // When no output opens, the device-change text comes before whatever message startPlayback
    // set.
    if (!startPlayback(sessionChannels_, range, sessionFollowsDoc_)) setMessage(kDeviceChanged + message_.value_or(""));
}

// The document's mix on the output: lanes muted, or left out by a solo, are
// silent.
MixConfig EditorModel::mix(const OutputProfile& profile, int inputs, int deviceChannels) const {
    MixConfig config = MixBuilder::config(doc_->info.detected, inputs, profile, deviceChannels, ListenMode::normal,
                                          Rotation{}, settings_.value().monoToCenter, std::nullopt,
                                          engine_.deviceSpeakers());
    // Zeros each silent input's column in every output row; the matrix is row-major with
    // inChannels columns.
    for (int i = 0; i < config.inChannels && i < inputs; ++i) {
        // Mute wins; with any solo, only soloed lanes sound.
        const bool silent = mute_.count(i) || (!solo_.empty() && !solo_.count(i));
        if (!silent) continue;
        for (int r = 0; r < config.rows; ++r) config.matrix[static_cast<size_t>(r) * config.inChannels + i] = 0.f;
    }
    return config;
}

// One click per beat, accented when a downbeat lies within 10 ms, which is 480 frames at 48000 Hz.
std::vector<std::pair<int64_t, bool>> EditorModel::clicks() const {
    std::vector<std::pair<int64_t, bool>> out;
    if (!click_ || !analysis_ || !doc_) return out;
    const double sr = doc_->sampleRate;
    std::vector<int64_t> downbeats;
    for (double t : analysis_->grid.downbeats) downbeats.push_back(roundFrame(t * sr));
    const int64_t near = static_cast<int64_t>(sr * 0.01);
    for (double t : analysis_->grid.beats) {
        const int64_t f = roundFrame(t * sr);
        const bool accent =
            std::any_of(downbeats.begin(), downbeats.end(), [&](int64_t d) { return std::llabs(d - f) < near; });
        out.emplace_back(f, accent);
    }
    return out;
}

void EditorModel::startTimer(bool followsDoc) {
    stopTimer();
    timer_ = std::make_unique<QTimer>();
    // About 33 ms, or 30 updates a second.
    timer_->setInterval(1000 / 30);
    QObject::connect(timer_.get(), &QTimer::timeout, this, [this, followsDoc] {
        if (!isPlaying_ || !session_) return;
        // Another player began a session: the engine is no longer ours;
        // or the output went away under ours.
        if (!session_->isCurrent()) return session_->outputLost() ? followOutput() : yield();
        if (followsDoc) playhead_.setFrame(session_->position());
        // A finished session is stopped, which also returns the playhead to the cursor.
        if (session_->finished()) stop();
    });
    timer_->start();
}

void EditorModel::stopTimer() {
    if (!timer_) return;
    timer_->stop();
    // The timer may be the sender of the signal being handled right now.
    timer_.release()->deleteLater();
}

void EditorModel::stop() {
    // A start still being prepared is voided too, or a quick play-then-stop
    // would start playing after the stop.
    ++playGen_;
    // playGen_ is raised first, so a start still being prepared is voided even when nothing is
    // playing yet.
    if (!isPlaying_ && !timer_) return;
    if (session_) session_->stop();
    setIsPlaying(false);
    stopTimer();
    // After a stop, the playhead returns to the cursor.
    playhead_.setFrame(static_cast<double>(cursor_));
}

void EditorModel::yield() {
    // The player has taken the engine: a start still being prepared must not
    // take it back when its reader is ready.
    ++playGen_;
    if (!isPlaying_) return;
    setIsPlaying(false);
    stopTimer();
}

void EditorModel::audition(const EditPlan& plan) {
    if (!doc_) return;
    // Renders the plan on this thread and plays the result without clicks or playhead tracking; a
    // loop plan loops the whole render.
    auto rendered =
        std::make_shared<const Channels>(TempEditRenderer::render(plan, *doc_->channels, doc_->sampleRate, options_));
    const int64_t length = lengthOf(*rendered);
    const bool loop = plan.kind == EditPlan::Kind::loop;
    startPlayback(std::move(rendered), {.start = 0, .end = length, .loop = loop, .loopStart = 0, .loopEnd = length},
                  false);
}

void EditorModel::auditionLoopPoint() {
    if (!doc_ || !pins_ || !analysis_ || pins_->loopStart >= pins_->loopEnd) return;
    const int64_t ls = frame(pins_->loopStart);
    const int64_t le = frame(pins_->loopEnd);
    // Starts two bars before the loop's end, but not before its start, then loops, so the seam is
    // heard quickly; at 120 bpm in 4/4 and 48000 Hz that is 192000 frames before the end.
    const double bar = 60.0 / analysis_->grid.bpm * analysis_->grid.beatsPerBar;
    const int64_t start = std::max<int64_t>(le - static_cast<int64_t>(2 * bar * doc_->sampleRate), ls);
    startPlayback(doc_->channels,
                  {.start = start, .end = doc_->frames(), .loop = true, .loopStart = ls, .loopEnd = le}, true);
}

// --- View ---

std::vector<double> EditorModel::boundaries() const {
    return analysis_ ? analysis_->grid.boundaries() : std::vector<double>{};
}

int64_t EditorModel::frame(int64_t ofBoundary) const {
    if (!doc_) return 0;
    const auto b = boundaries();
    if (ofBoundary < 0 || ofBoundary >= static_cast<int64_t>(b.size())) return 0;
    // An index out of range gives 0; the result is capped at the document's end for a stale
    // analysis.
    return std::min(doc_->frames(), roundFrame(b[static_cast<size_t>(ofBoundary)] * doc_->sampleRate));
}

void EditorModel::zoom(double factor, int64_t around, double fraction) {
    // A gesture can report no magnification (0) or a reversed one; dividing
    // by it would give no length at all.
    if (!doc_ || !(factor > 0) || !std::isfinite(fraction)) return;
    const int64_t frames = doc_->frames();
    // The new length is the old one divided by factor, kept between 64 frames and the document's
    // length; 48000 frames at factor 2 gives 24000.
    const int64_t length =
        std::max<int64_t>(std::min<int64_t>(frames, static_cast<int64_t>(static_cast<double>(viewLength_) / factor)), 64);
    // fraction places `around` at that share of the view, so 0.5 keeps it centred; the start is
    // clamped into the document.
    const int64_t start = std::max<int64_t>(
        std::min<int64_t>(around - static_cast<int64_t>(fraction * static_cast<double>(length)), frames - length), 0);
    setView(start, length);
}

void EditorModel::scroll(int64_t byFrames) {
    if (!doc_) return;
    // The view keeps its length, and its start is clamped so it stays inside the document.
    setView(std::max<int64_t>(std::min<int64_t>(viewStart_ + byFrames, doc_->frames() - viewLength_), 0),
            viewLength_);
}

void EditorModel::fit() {
    if (!doc_) return;
    const int64_t frames = doc_->frames();
    setView(0, frames > 0 ? frames : 1);
}

void EditorModel::zoomToSelection() {
    if (!doc_ || !selection_) return;
    const auto [lo, hi] = *selection_;
    // Pads 5% on each side: a selection from 1000 to 3000 shows 900 to 3100.
    const int64_t pad = (hi - lo) / 20;
    setView(std::max<int64_t>(lo - pad, 0), std::max<int64_t>(hi - lo + 2 * pad, 64));
}

void EditorModel::selectAll() {
    if (doc_) setSelection(FrameRange{0, doc_->frames()});
}

void EditorModel::showFrame(int64_t frame) {
    if (!doc_) return;
    // Scrolls by the least amount that brings the frame into view.
    if (frame < viewStart_)
        scroll(frame - viewStart_);
    else if (frame > viewStart_ + viewLength_)
        scroll(frame - (viewStart_ + viewLength_));
}

void EditorModel::nudge(int steps) {
    if (!doc_ || steps == 0) return;
    // A step is a twentieth of the view, at least one frame.
    const int64_t step = std::max<int64_t>(viewLength_ / 20, 1);
    setCursor(cursor_ + step * steps);
    showFrame(cursor_);
    if (isPlaying_) play(cursor_);
}

void EditorModel::selectBar(int64_t at) {
    if (!doc_) return;
    const auto b = boundaries();
    if (b.empty()) return;
    std::vector<int64_t> bars;
    for (double t : b) bars.push_back(roundFrame(t * doc_->sampleRate));
    // upper_bound finds the first bar line after at; a frame before the first line or at or after
    // the last one selects nothing.
    auto after = std::upper_bound(bars.begin(), bars.end(), at);
    if (after == bars.begin() || after == bars.end()) return;
    const int64_t k = (after - bars.begin()) - 1;
    // The analysis may lag behind an edit that shortened the document: a bar
    // past the end is clamped by setSelection, and one wholly past it selects
    // nothing.
    const int64_t lo = bars[static_cast<size_t>(k)];
    if (lo >= doc_->frames()) return;
    setSelection(FrameRange{lo, bars[static_cast<size_t>(k) + 1]});
    setCursor(lo);
}

// Snaps to the nearest beat, but only within 8 pixels at the given zoom; at 0.01 pixels per frame,
// a beat up to 800 frames away snaps.
int64_t EditorModel::snapFrame(int64_t f, double pixelsPerFrame) const {
    if (!snap_ || !analysis_ || !doc_ || analysis_->grid.beats.empty()) return f;
    int64_t best = 0;
    int64_t bestDistance = -1;
    for (double t : analysis_->grid.beats) {
        const int64_t b = roundFrame(t * doc_->sampleRate);
        const int64_t d = std::llabs(b - f);
        if (bestDistance < 0 || d < bestDistance) {
            best = b;
            bestDistance = d;
        }
    }
    if (pixelsPerFrame * static_cast<double>(bestDistance) > 8.0) return f;
    // A beat of a stale analysis may lie past the end of a shortened document.
    return std::min(best, doc_->frames());
}

// --- Analysis, pins and temp edits ---

void EditorModel::analyze(std::optional<double> bpm, std::optional<int> beatsPerBar) {
    if (!doc_) return;
    // The values asked for are kept, so setTempo and setBeatsPerBar can pair them when no analysis
    // exists.
    askedBpm_ = bpm;
    askedBeatsPerBar_ = beatsPerBar;
    setAnalyzing(true);
    // Each request bumps analysisGen_, so only the latest result is applied.
    const uint64_t gen = ++analysisGen_;
    background([channels = doc_->channels, sr = doc_->sampleRate, source = doc_->info.detected,
                name = doc_->url.filename().string(), bpm, beatsPerBar, gen]() -> Deliver {
        std::optional<MusicAnalysis> result;
        try {
            result = AnalysisPipeline::run(*channels, sr, source, name, bpm, beatsPerBar).analysis;
        } catch (const std::exception&) {
            // The pipeline is total on samples in memory; memory refused is
            // reported as no analysis.
        }
        // Wrapped in a shared_ptr so the delivery can move the result out when it runs.
        auto shared = std::make_shared<std::optional<MusicAnalysis>>(std::move(result));
        return [gen, shared](EditorModel& m) { m.finishAnalysis(gen, std::move(*shared)); };
    });
}

void EditorModel::finishAnalysis(uint64_t gen, std::optional<MusicAnalysis> result) {
    // A newer analysis (of newer content or another file) is on its way.
    if (gen != analysisGen_) return;
    analysis_ = std::move(result);
    emit analysisChanged();
    // Pins go back to the analysis's own, so pins moved by hand are lost on each new analysis.
    setPins(analysis_ ? std::optional<Pins>(analysis_->structure.pins) : std::nullopt);
    setAnalyzing(false);
    if (!analysis_) setMessage("No steady pulse found; set the tempo by hand");
    replan();
}

// Without an analysis (no pulse found) the tempo and the bar length chosen
// by hand are kept for each other: a bar length chosen first waits for the
// tempo that lets the grid be built.
void EditorModel::setTempo(double bpm) {
    // The other value comes from the current grid when there is one, else from the last request.
    analyze(bpm, analysis_ ? std::optional<int>(analysis_->grid.beatsPerBar) : askedBeatsPerBar_);
}

void EditorModel::setBeatsPerBar(int n) {
    analyze(analysis_ ? std::optional<double>(analysis_->grid.bpm) : askedBpm_, n);
}

// Moves a pin to the bar boundary nearest toFrame and adjusts the others so they stay in order.
void EditorModel::movePin(PinKind kind, int64_t toFrame) {
    if (!pins_ || !doc_) return;
    const auto b = boundaries();
    if (b.empty()) return;
    const double t = static_cast<double>(toFrame) / doc_->sampleRate;
    int64_t k = 0;
    // Finds the nearest boundary; on a tie the earlier one wins.
    for (size_t i = 1; i < b.size(); ++i)
        if (std::abs(b[i] - t) < std::abs(b[static_cast<size_t>(k)] - t)) k = static_cast<int64_t>(i);
    const int64_t last = static_cast<int64_t>(b.size()) - 1;
    Pins p = *pins_;
    switch (kind) {
        case PinKind::introEnd: {
            // The intro ends at least one bar before the ending begins; a loop start that sat on
            // the intro's end moves with it, and the loop keeps at least one bar.
            const int64_t n = std::min(k, p.endingStart - 1);
            if (p.loopStart == p.introEnd) p.loopStart = n;
            p.introEnd = std::max<int64_t>(n, 0);
            p.loopEnd = std::max(p.loopEnd, p.loopStart + 1);
            break;
        }
        case PinKind::loopEnd: p.loopEnd = std::max(p.loopStart + 1, std::min(k, last)); break;
        case PinKind::endingStart:
            // The ending starts after the intro; music end and final hit are pushed so they do not
            // come before it.
            p.endingStart = std::max(std::min(k, last), p.introEnd + 1);
            p.musicEnd = std::max(p.musicEnd, p.endingStart);
            p.finalHit = std::max(p.finalHit, p.endingStart);
            break;
    }
    setPins(p);
    replan();
}

void EditorModel::resetPins() {
    setPins(analysis_ ? std::optional<Pins>(analysis_->structure.pins) : std::nullopt);
    replan();
}

void EditorModel::replan() {
    // unfilled_ is filled by the planner with the targets it could not plan, and it is cleared
    // first so old notes do not remain.
    unfilled_.clear();
    if (!doc_ || !analysis_ || !pins_) {
        setPlans({});
        return;
    }
    StructureResult structure = analysis_->structure;
    // The pins as moved by hand replace the analysis's own for planning.
    structure.pins = *pins_;
    setPlans(TempEditPlanner::plans(analysis_->grid, structure, doc_->sampleRate, doc_->frames(), options_,
                                    &unfilled_));
}

bool EditorModel::besideSourceRefused(const std::filesystem::path& url, const SettingsStore& settings) {
    const auto folder = url.parent_path();
    // Refused only when the setting asks for the source's folder and that folder is not writable;
    // a bare file name checks the current directory.
    return settings.value().tempEditsBesideSource && !FileAccess::isWritable(folder.empty() ? "." : folder);
}

std::filesystem::path EditorModel::editsFolder(const std::filesystem::path& url, const SettingsStore& settings) {
    const std::string name = url.stem().string() + " Edits";
    if (settings.value().tempEditsBesideSource && !besideSourceRefused(url, settings))
        return url.parent_path() / name;
    // Otherwise the edits go under the pulls folder's Edits subfolder, in a folder named after the
    // file.
    return std::filesystem::path(settings.value().pullsFolder) / "Edits" / name;
}

std::vector<std::string> EditorModel::notesHeader(const std::string& name, const std::filesystem::path& url,
                                                  const MusicAnalysis& analysis, const Pins& pins,
                                                  const std::vector<std::string>& unfilled) {
    std::vector<std::string> lines{"Quillmarsh temp edits: " + name, "Source: " + url.string(),
                                   "Analysis: " + analysis.summary()};
    // With introEnd 4, loop 4 to 12, ending 12 and musicEnd 16, the line reads Intro to b4 · Loop
    // b5–b12 · Ending from b13 · music ends with b16.
    if (pins.loopFile) {
        // Bars are one fewer than their boundaries.
        const auto bars = static_cast<int64_t>(analysis.grid.boundaries().size()) - 1;
        lines.push_back(fmt::format("Pins: seamless loop file ({} bars)", bars));
    } else {
        // The music's last bar by its number, as the ending's first is.
        lines.push_back(fmt::format("Pins: Intro to b{} \u00b7 Loop b{}\u2013b{} \u00b7 Ending from b{} \u00b7 music ends with b{}",
                                    std::max<int64_t>(pins.introEnd - 1, 0) + 1, pins.loopStart + 1, pins.loopEnd,
                                    pins.endingStart + 1, std::max<int64_t>(pins.musicEnd, 1)));
    }
    for (const auto& note : analysis.structure.notes) lines.push_back("Note: " + note);
    for (const auto& note : unfilled) lines.push_back("Note: " + note);
    lines.emplace_back(
        "Every edit is a bar-line splice with a 30 ms crossfade ending on the downbeat. Nothing is time-stretched.");
    return lines;
}

void EditorModel::makeTempEdits() {
    if (!doc_ || !analysis_ || !pins_ || plans_.empty()) return;
    setBusy(std::string(kWritingEdits));
    TempEditExporter::Job job;
    job.base = doc_->url.stem().string();
    // ownFolder picks the folder this export writes into, within the edits folder for this source.
    job.folder = TempEditExporter::ownFolder(editsFolder(doc_->url, settings_), doc_->url, job.base);
    job.header = notesHeader(job.base, doc_->url, *analysis_, *pins_, unfilled_);
    auto storage = TempEditExporter::storage(doc_->info.detected, static_cast<int>(doc_->channels->size()));
    job.mask = storage.mask;
    job.order = std::move(storage.order);
    job.plans = plans_;
    job.sampleRate = doc_->sampleRate;
    job.options = options_;
    // Only the export record is tied to docGen_; the message and reveal follow even after another
    // file has been opened.
    const uint64_t gen = docGen_;
    // What the message adds to the count: the targets left out, and where
    // the edits went when the source's folder would not take them.
    std::string also;
    for (const auto& note : unfilled_) also += "; " + note;
    // Uses the same check as editsFolder, so the message names the fallback folder exactly when it
    // was used.
    if (besideSourceRefused(doc_->url, settings_))
        also += "; the source's folder is read-only, so they are in " + job.folder.parent_path().string();
    auto shared = std::make_shared<TempEditExporter::Job>(std::move(job));
    background([shared, channels = doc_->channels, gen, also]() -> Deliver {
        try {
            auto result = TempEditExporter::write(*shared, *channels);
            return [gen, result, also](EditorModel& m) {
                // Only this task's busy text is cleared, so a busy text that replaced it remains.
                m.clearBusy(kWritingEdits);
                // The files are written either way; the record belongs to the
                // document they were made from.
                if (gen == m.docGen_) {
                    m.lastExport_ = result;
                    emit m.lastExportChanged();
                }
                const size_t n = result.files.size();
                m.setMessage(fmt::format("{} edit{} written{}", n, n == 1 ? "" : "s", also));
                // Asks for the folder holding the written edits to be shown.
                emit m.revealRequested({result.folder});
            };
        } catch (const std::exception& e) {
            return [text = describe(e)](EditorModel& m) {
                m.clearBusy(kWritingEdits);
                m.setMessage(text);
            };
        }
    });
}

}  // namespace qm
