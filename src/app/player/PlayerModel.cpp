/*
 * Implements the player. Main-thread setters publish state, and a private serial Loader thread
 * does the file reads and stream preparation, with results returned through handoff::toThreadOf.
 * load() bumps loadGen_, resets the transport and submits a facts read. Only the newest result
 * reaches didLoad(), which takes a complete overview from the shared cache or starts a
 * WaveformLoader. play() builds a session from the active profile and submits its prepare(); the
 * handoff starts it only while playGen_ is unchanged, after which a QTimer drives tick() to move
 * the playhead and notice the end or the loss of the engine. Changes to format, listen mode,
 * rotation, upmix or profile either rebuild the mix through applyConfig() or restart playback.
 */
#include "app/player/PlayerModel.h"

#include <QPointer>

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "app/core/Handoff.h"
#include "app/core/SettingsStore.h"
#include "app/core/TimeText.h"
#include "app/core/WaveformCache.h"
#include "app/core/WaveformLoader.h"
#include "audio/FrameSource.h"
#include "audio/UpmixRequest.h"
#include "platform/AppError.h"
#include "playback/PlaybackEngine.h"
#include "playback/PlaybackSession.h"

namespace qm {

namespace {

// An AppError gives its own description; any other exception falls back to what().
std::string describe(const std::exception& e) {
    if (auto* app = dynamic_cast<const AppError*>(&e)) return app->description();
    return e.what();
}

// An overview counts as complete once its loaded buckets reach the bucket count. Only complete
// overviews are cached, and only a cached complete one skips a new computation.
bool complete(const WaveformData& w) { return w.loadedBuckets >= w.bucketCount; }

}  // namespace

// The player's serial worker: items run one after another, in the order
// submitted, on one thread named "QM.Loader". Items still waiting when the
// player goes are dropped; the one running is waited for.
class PlayerModel::Loader {
public:
    // thread_ is declared last, so the lock, condition, queue and flag are all constructed before
    // run() can touch them.
    Loader() : thread_([this] { run(); }) {}
    ~Loader() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The flag is set under the lock so the wait predicate in run() sees it, and the queue
            // is cleared so no waiting item starts.
            closing_ = true;
            items_.clear();
        }
        wake_.notify_one();
        // join() returns once the item in progress, if any, has finished.
        thread_.join();
    }

    void submit(std::function<void()> item) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            items_.push_back(std::move(item));
        }
        wake_.notify_one();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "QM.Loader");
        for (;;) {
            std::function<void()> item;
            {
                std::unique_lock<std::mutex> hold(lock_);
                // The predicate covers spurious wakeups; closing wins even if items remain.
                wake_.wait(hold, [&] { return closing_ || !items_.empty(); });
                if (closing_) return;
                item = std::move(items_.front());
                items_.pop_front();
            }
            // The item runs outside the lock, so submit() is not blocked while it works.
            item();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool closing_ = false;
    std::thread thread_;
};

PlayerModel::PlayerModel(PlaybackEngine& engine, SettingsStore& settings, QObject* parent)
    : QObject(parent),
      upmix_(settings.value().upmix),
      engine_(engine),
      settings_(settings),
      queue_(std::make_unique<Loader>()) {
    // The engine callbacks hold a QPointer, so a callback arriving after this object is gone does
    // nothing.
    QPointer<PlayerModel> self(this);
    engine_.onDeviceChange = [self] {
        if (self) self->deviceChanged();
    };
    engine_.onOutputChange = [self] {
        if (self) self->outputOpened();
    };
    // Started at construction so a headphone profile's renderer is ready before the first play.
    prepareHeadphones();
}

// On a headphone profile, the binaural renderer is begun on its worker now,
// so that the first play does not wait for it.
void PlayerModel::prepareHeadphones() {
    const OutputProfile profile = settings_.activeProfile();
    if (profile.kind == OutputProfile::Kind::headphones) engine_.prepareBinaural(profile.deviceUID);
}

PlayerModel::~PlayerModel() {
    // The loader's items post to this object: none may run once it is gone.
    queue_.reset();
}

// --- Publishing ---

void PlayerModel::setMessage(std::optional<std::string> text) {
    if (message_ == text) return;
    message_ = std::move(text);
    emit messageChanged();
}

void PlayerModel::setInfo(std::optional<AudioFileInfo> info) {
    if (info_ == info) return;
    info_ = std::move(info);
    emit infoChanged();
}

// This compares pointers: a new snapshot object emits even when its contents match, while the same
// pointer does not.
void PlayerModel::setWaveform(std::shared_ptr<const WaveformData> waveform) {
    if (waveform_ == waveform) return;
    waveform_ = std::move(waveform);
    emit waveformChanged();
}

void PlayerModel::setIsPlaying(bool on) {
    if (isPlaying_ == on) return;
    isPlaying_ = on;
    emit isPlayingChanged();
}

void PlayerModel::setSelection(const std::optional<FrameRange>& range) {
    if (selection_ == range) return;
    selection_ = range;
    emit selectionChanged();
}

// --- Loading ---

void PlayerModel::load(const std::filesystem::path& url, bool autoPlay) {
    // The shown file again, unless another file is on its way: then this is
    // a new load, or the pending file would win over the one asked for last.
    if (info_ && info_->url == url && !loadPending_) {
        // The shown file with autoPlay while stopped plays from cueFrame_, not from frame 0.
        if (autoPlay && !isPlaying_) play(std::nullopt);
        return;
    }
    // Any later load increments loadGen_ again, which voids this load's handoff.
    const uint64_t gen = ++loadGen_;
    loadPending_ = true;
    file_ = url;
    // stopPlayback() also bumps playGen_, so a start still pending for the previous file never
    // begins.
    stopPlayback();
    if (waveLoader_) waveLoader_->cancel();
    setSelection(std::nullopt);
    cueFrame_ = 0;
    playhead_.setFrame(0);
    setMessage(std::nullopt);

    // The item captures this; the destructor waits for a running item, and the item itself only
    // reads the file and hands off.
    queue_->submit([this, url, gen, autoPlay] {
        std::optional<AudioFileInfo> facts;
        try {
            facts = AudioFileInfo::load(url);
        } catch (const std::exception&) {
            // Only the file's name is shown, not the reader's own text.
        }
        handoff::toThreadOf(this, [this, url, gen, autoPlay, facts = std::move(facts)]() mutable {
            // A stale result is dropped without touching loadPending_, which belongs to the newer
            // load.
            if (gen != loadGen_) return;
            loadPending_ = false;
            if (!facts) {
                setInfo(std::nullopt);
                setWaveform(nullptr);
                // For example "Can't read take3.wav", showing only the file name.
                setMessage(kCantRead + url.filename().string());
            } else {
                didLoad(std::move(*facts), autoPlay);
            }
            // Emitted for failures too, so waiters learn that the newest load has settled.
            emit loadFinished();
        });
    });
}

void PlayerModel::didLoad(AudioFileInfo info, bool autoPlay) {
    const std::filesystem::path url = info.url;
    setInfo(std::move(info));
    // A good load clears the override; the drag form is re-checked next even when the override was
    // already empty, because the detected format changed.
    setFormatOverride(std::nullopt);
    keepDragExportOffered();

    auto cached = WaveformCache::shared().get(url);
    // A complete cached overview needs no loader; a partial cached one is recomputed.
    if (cached && complete(*cached)) {
        setWaveform(cached);
        if (autoPlay) play(std::nullopt);
        return;
    }
    setWaveform(nullptr);
    // Partial snapshots are published as they arrive, and the view fills in progressively.
    waveLoader_ = WaveformLoader::load(
        url,
        [this, url](std::shared_ptr<const WaveformData> snapshot) {
            // A loader cancelled too late may still deliver: only the shown
            // file's overview is taken.
            if (!info_ || info_->url != url) return;
            setWaveform(snapshot);
            if (complete(*snapshot)) WaveformCache::shared().set(url, snapshot);
        },
        this);
    // Playback does not wait for the overview.
    if (autoPlay) play(std::nullopt);
}

// --- Transport ---

void PlayerModel::play(std::optional<int64_t> start) {
    const std::optional<SourceFormat> format = source();
    if (!info_ || !format) return;
    // Called before the engine is touched, so another player can release it first.
    if (onWillPlay) onWillPlay();

    // Example: a 48000-frame file with a selection from 1000 to 5000 and cue 0 gives begin 1000
    // (cue outside), end 5000 and a loop back to 1000.
    int64_t begin = start.value_or(cueFrame_);
    int64_t end = info_->frames;
    int64_t loopStart = 0;
    if (selection_) {
        loopStart = selection_->lower;
        end = selection_->upper;
        if (!selection_->contains(begin)) begin = selection_->lower;
    }
    // A begin at or past the end restarts from the range's start; without a selection, that is
    // frame 0.
    if (begin >= end) begin = selection_ ? selection_->lower : 0;

    const OutputProfile profile = settings_.activeProfile();
    // The mix callback captures these locals by reference, so it may be used only inside
    // engine_.begin().
    const AudioFileInfo info = *info_;
    std::shared_ptr<PlaybackSession> session;
    try {
        session = engine_.begin({
            .deviceUID = profile.deviceUID,
            .binaural = profile.kind == OutputProfile::Kind::headphones,
            .mix = [&](int deviceChannels) { return makeConfig(info, *format, profile, deviceChannels); },
            .source = [url = info.url]() -> std::shared_ptr<FrameSource> {
                return std::make_shared<FileSource>(url);
            },
            .range = {.start = begin, .end = end, .loop = loop_, .loopStart = loopStart, .loopEnd = end},
        });
    } catch (const std::exception& e) {
        setMessage(describe(e));
        return;
    }
    // Stored before prepare() so stopPlayback() can stop this session even while it is still
    // preparing.
    session_ = session;
    const uint64_t gen = ++playGen_;
    queue_->submit([this, session, gen, begin] {
        std::optional<std::string> failure;
        try {
            session->prepare();
        } catch (const std::exception& e) {
            failure = describe(e);
        }
        handoff::toThreadOf(this, [this, session, gen, begin, failure] {
            // A start overtaken by a newer start, a stop or a load shows
            // nothing, not even its error: that would land on another file.
            if (gen != playGen_) return;
            // A failed prepare only sets the message; isPlaying stays false.
            if (failure) return setMessage(*failure);
            try {
                // A false start() ends quietly with no message.
                if (!session->start()) return;
            } catch (const std::exception& e) {
                setMessage(describe(e));
                return;
            }
            // The playhead begins at the start frame until the first tick reads the session's
            // position.
            playhead_.setFrame(static_cast<double>(begin));
            setIsPlaying(true);
            startTimer();
        });
    });
}

void PlayerModel::togglePlay() {
    if (isPlaying_) {
        stop();
    } else {
        play(std::nullopt);
    }
}

void PlayerModel::stop() {
    stopPlayback();
    // Unlike stopPlayback(), stop() moves the playhead back to the selection start, or to the cue
    // point.
    playhead_.setFrame(static_cast<double>(selection_ ? selection_->lower : cueFrame_));
}

void PlayerModel::stopPlayback() {
    // Always: a start still on the loader thread is voided.
    ++playGen_;
    // When neither playing nor timing, the engine session is left alone, so another player's sound
    // goes on.
    if (!isPlaying_ && !timer_) return;
    if (session_) session_->stop();
    setIsPlaying(false);
    stopTimer();
}

void PlayerModel::startTimer() {
    // Any earlier timer is retired first, so only one timer ever drives tick().
    stopTimer();
    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(kTickMs);
    // With this as the context object, tick() runs on the main thread.
    connect(timer_.get(), &QTimer::timeout, this, &PlayerModel::tick);
    timer_->start();
}

void PlayerModel::stopTimer() {
    if (!timer_) return;
    timer_->stop();
    // The timer may be the sender of the signal being handled right now.
    timer_.release()->deleteLater();
}

void PlayerModel::tick() {
    if (!isPlaying_ || !session_) return;
    if (!session_->isCurrent()) {
        // Another player began a session: the engine is no longer ours, and
        // its sound is not ours to stop.
        ++playGen_;
        setIsPlaying(false);
        stopTimer();
        playhead_.setFrame(static_cast<double>(selection_ ? selection_->lower : cueFrame_));
        return;
    }
    // Position comes from the session. At the end, stop() also returns the playhead to the
    // selection start or the cue point.
    playhead_.setFrame(session_->position());
    if (session_->finished()) stop();
}

void PlayerModel::seek(int64_t frame) {
    if (!info_) return;
    // Clamped into the file: with 48000 frames, 50000 becomes 47999 and -5 becomes 0; an empty
    // file gives 0.
    const int64_t f = std::max<int64_t>(std::min<int64_t>(frame, info_->frames - 1), 0);
    if (selection_ && !selection_->contains(f)) setSelection(std::nullopt);
    cueFrame_ = f;
    playhead_.setFrame(static_cast<double>(f));
    // Plays even when stopped, so a click in the waveform both cues and starts.
    play(f);
}

void PlayerModel::select(const std::optional<FrameRange>& range) {
    // A hundredth of a second of the file: 441 frames at 44100 Hz. Without a file, the floor is
    // 480. The length must exceed it.
    const int64_t minimum = info_ ? static_cast<int64_t>(info_->sampleRate * 0.01) : 480;
    if (range && range->length() > minimum) {
        setSelection(range);
        cueFrame_ = range->lower;
        play(range->lower);
    } else {
        setSelection(std::nullopt);
    }
}

void PlayerModel::clearSelection() {
    setSelection(std::nullopt);
    // The restart drops the loop range and plays on over the whole file.
    if (isPlaying_) play(currentFrame());
}

void PlayerModel::setLoop(bool on) {
    if (loop_ == on) return;
    loop_ = on;
    emit loopChanged();
    // The loop is fixed in the session's range at begin(), so a change takes effect through a
    // restart.
    if (isPlaying_) play(currentFrame());
}

void PlayerModel::setVolumeDB(double dB) {
    // The gain is sent before the equality check. Example: -6 dB gives about 0.501, and -60 dB or
    // lower gives silence.
    engine_.setGain(dB <= -60 ? 0.0 : std::pow(10.0, dB / 20.0));
    if (volumeDB_ == dB) return;
    volumeDB_ = dB;
    emit volumeDBChanged();
}

int64_t PlayerModel::currentFrame() const { return static_cast<int64_t>(playhead_.frame()); }

std::string PlayerModel::time(double seconds) { return timeText(seconds); }

std::string PlayerModel::output() const { return engine_.outputDescription(); }

// Whoever opened it (a play, a device change, the editor): the footer names
// the output in use, and the message line says so when it is of another
// sound system than the one before (the silent output, or a server that
// came back, included), so the two never disagree.
void PlayerModel::outputOpened() {
    // The new system is stored and the previous one returned, for the notice comparison.
    const std::string before = std::exchange(outputSystem_, engine_.outputSystem());
    if (auto notice = engine_.outputNotice(before)) setMessage(*notice);
    emit outputChanged();
}

void PlayerModel::deviceChanged() {
    // The state is captured before stopPlayback() clears isPlaying_.
    const bool wasPlaying = isPlaying_;
    const int64_t frame = currentFrame();
    stopPlayback();
    try {
        const OutputProfile profile = settings_.activeProfile();
        // force reopens the output even when the profile is unchanged. On failure, playback stays
        // stopped and the message is prefixed with kDeviceChanged.
        engine_.configure({.deviceUID = profile.deviceUID,
                           .force = true,
                           .binaural = profile.kind == OutputProfile::Kind::headphones});
    } catch (const std::exception& e) {
        setMessage(kDeviceChanged + describe(e));
        return;
    }
    if (wasPlaying) play(frame);
}

// --- Source, listen, rotation, upmix and profile ---

std::optional<SourceFormat> PlayerModel::source() const {
    if (formatOverride_) return formatOverride_;
    if (info_) return info_->detected;
    return std::nullopt;
}

MixConfig PlayerModel::makeConfig(const AudioFileInfo& info, const SourceFormat& source,
                                  const OutputProfile& profile, int deviceChannels) const {
    // Listen mode applies to two-channel files only; other files get normal.
    return MixBuilder::config(source, info.channels, profile, deviceChannels,
                              info.channels == 2 ? listen_ : ListenMode::normal, rotation_,
                              settings_.value().monoToCenter, upmix_, engine_.deviceSpeakers());
}

void PlayerModel::applyConfig() {
    // Before any output is configured there is no mix to replace; the next play builds one.
    if (!engine_.isConfigured()) return;
    const std::optional<SourceFormat> format = source();
    if (!info_ || !format) return;
    // While another player holds the engine its mix is not ours to replace;
    // our next start builds the mix afresh.
    if (!session_ || !session_->isCurrent()) return;
    engine_.setConfig(makeConfig(*info_, *format, settings_.activeProfile(), engine_.deviceChannels()));
}

void PlayerModel::keepDragExportOffered() {
    const auto options = dragOptions();
    // A form no longer offered falls back to the original; for example, disabling upmix removes
    // the upmix forms.
    if (std::find(options.begin(), options.end(), dragExport_) == options.end())
        setDragExport(DragExport::original());
}

void PlayerModel::sourceChanged() {
    keepDragExportOffered();
    applyConfig();
}

void PlayerModel::setFormatOverride(const std::optional<SourceFormat>& format) {
    if (formatOverride_ == format) return;
    formatOverride_ = format;
    emit formatOverrideChanged();
    sourceChanged();
}

void PlayerModel::setListen(ListenMode mode) {
    if (listen_ == mode) return;
    listen_ = mode;
    emit listenChanged();
    applyConfig();
}

void PlayerModel::setRotation(const Rotation& rotation) {
    if (rotation_ == rotation) return;
    rotation_ = rotation;
    emit rotationChanged();
    applyConfig();
}

void PlayerModel::setUpmix(const UpmixSettings& upmix) {
    if (upmix_ == upmix) return;
    upmix_ = upmix;
    // Persisted here, so profileChanged() is not called for this setting.
    settings_.update([&](AppSettings& s) { s.upmix = upmix; });
    emit upmixChanged();
    keepDragExportOffered();
    applyConfig();
}

bool PlayerModel::canUpmix() const {
    const std::optional<SourceFormat> format = source();
    if (!info_ || !format) return false;
    const std::vector<SpeakerID>* speakers = format->speakerList();
    // The speaker list must match the channel count before the planner is asked.
    if (!speakers || static_cast<int>(speakers->size()) != info_->channels) return false;
    const OutputProfile profile = settings_.activeProfile();
    // Headphones are previewed through a 7.1.4 target.
    const LayoutID target = profile.kind == OutputProfile::Kind::headphones ? LayoutID::l714 : profile.layout;
    return UpmixPlanner::applies(*speakers, layout::speakers(target));
}

std::vector<std::string> PlayerModel::laneLabels() const {
    const std::optional<SourceFormat> format = source();
    if (!info_ || !format) return {};
    // At most 16 lanes, even for files with more channels.
    const int n = std::min(info_->channels, 16);
    std::vector<std::string> labels;
    if (const std::vector<SpeakerID>* list = format->speakerList()) {
        // A single centre-speaker file gets one unlabeled lane.
        if (*list == std::vector<SpeakerID>{SpeakerID::C}) return {""};
        for (int i = 0; i < n && i < static_cast<int>(list->size()); ++i)
            labels.push_back(speaker::label((*list)[static_cast<size_t>(i)], *list));
    } else if (const SourceFormat::Ambisonic* ambi = format->asAmbisonic()) {
        static const char* const kFuMa[] = {"W", "X", "Y", "Z"};
        static const char* const kACN[] = {"W", "Y", "Z", "X"};
        const bool fuma = ambi->norm == AmbiNorm::fuma;
        // FuMa stops after four lanes. ACN goes on, with lanes from 4 upward labeled by their
        // index.
        for (int i = 0; i < n && !(fuma && i >= 4); ++i)
            labels.push_back(i < 4 ? (fuma ? kFuMa : kACN)[i] : std::to_string(i));
    } else {
        // Files without a speaker list or ambisonic order get 1-based numbers.
        for (int i = 1; i <= n; ++i) labels.push_back(std::to_string(i));
    }
    return labels;
}

void PlayerModel::selectProfile(const Uuid& id) {
    if (settings_.value().activeProfileID == id) return;
    settings_.update([&](AppSettings& s) { s.activeProfileID = id; });
    // Applies the change at once instead of waiting for a settings notification.
    profileChanged();
}

void PlayerModel::profileChanged() {
    const bool wasPlaying = isPlaying_;
    const int64_t frame = currentFrame();
    try {
        const OutputProfile profile = settings_.activeProfile();
        // No force here, unlike deviceChanged(), and playback is not stopped first: play()
        // restarts it at the captured frame.
        engine_.configure(
            {.deviceUID = profile.deviceUID, .binaural = profile.kind == OutputProfile::Kind::headphones});
    } catch (const std::exception& e) {
        setMessage(describe(e));
        return;
    }
    if (wasPlaying) {
        play(frame);
    } else {
        // When stopped, only the mix is refreshed, and only while this player's session is
        // current.
        applyConfig();
    }
}

// --- Drag-out ---

std::vector<DragExport> PlayerModel::dragOptions() const {
    const std::optional<SourceFormat> format = source();
    std::vector<DragExport> options{DragExport::original()};
    if (!format) return options;
    const std::vector<SpeakerID>* speakers = format->speakerList();
    // More than two speakers offers beds and binaural. Ambisonic sources add 7.1.2, and mono or
    // stereo offer only the original.
    if (speakers && speakers->size() > 2) {
        options = {DragExport::original(),          DragExport::bed(LayoutID::l916), DragExport::bed(LayoutID::l714),
                   DragExport::bed(LayoutID::l51),  DragExport::bed(LayoutID::stereo), DragExport::binaural()};
    } else if (format->isAmbisonic()) {
        options = {DragExport::original(),         DragExport::bed(LayoutID::l916), DragExport::bed(LayoutID::l714),
                   DragExport::bed(LayoutID::l712), DragExport::bed(LayoutID::l51),  DragExport::bed(LayoutID::stereo),
                   DragExport::binaural()};
    }
    // Upmix forms are appended only when enabled and the speaker list matches the channel count,
    // each only where the planner applies.
    if (upmix_.enabled && info_ && speakers && static_cast<int>(speakers->size()) == info_->channels) {
        for (LayoutID l : {LayoutID::l916, LayoutID::l714, LayoutID::l51})
            if (UpmixPlanner::applies(*speakers, layout::speakers(l))) options.push_back(DragExport::upmix(l));
    }
    return options;
}

void PlayerModel::setDragExport(const DragExport& form) {
    if (dragExport_ == form) return;
    dragExport_ = form;
    emit dragExportChanged();
}

std::optional<std::filesystem::path> PlayerModel::exportForDrag(bool selectionOnly) {
    const std::optional<SourceFormat> format = source();
    if (!info_ || !format) return std::nullopt;
    const AppSettings& s = settings_.value();
    Exporter::Request request{
        .info = *info_,
        .source = *format,
        .range = std::nullopt,
        .mode = dragExport_,
        .rotation = rotation_,
        // The listen mode is for listening only; files always hold the source.
        .listen = ListenMode::normal,
        .monoToCenter = s.monoToCenter,
        .folder = std::filesystem::path(s.pullsFolder),
        .upmix = upmix_.params,
        .upmixName = std::string(upmixPreset::displayName(upmix_.preset)),
        .loop = loop_,
    };
    // The range is set only when both selectionOnly is true and a selection exists; otherwise the
    // whole file is rendered.
    if (selectionOnly && selection_) request.range = Exporter::Range{selection_->lower, selection_->upper};
    try {
        int64_t clipped = 0;
        auto url = Exporter::exportPull(request, {}, &clipped);
        // Example: "mix.wav passed full scale: 3 samples were clamped; …"; a count of one reads "1
        // sample was".
        if (clipped > 0)
            setMessage(fmt::format("{} passed full scale: {} sample{} clamped; a lower level avoids it",
                                   url.filename().string(), clipped, clipped == 1 ? " was" : "s were"));
        return url;
    } catch (const std::exception& e) {
        setMessage(describe(e));
        return std::nullopt;
    }
}

}  // namespace qm
