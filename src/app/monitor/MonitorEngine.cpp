/*
 * Runs the live monitor stream and keeps its settings. The constructor restores state, source and
 * profile from the defaults. start() builds the matrix node (MatrixUnit), the insert chain
 * (MonitorChain) and one duplex stream over source and output, then pushes the first matrix
 * through apply() before the stream starts. teardown() bumps `generation_`, pauses and drops the
 * stream, then frees the chain and node, so a sound-server report queued for an older stream finds
 * a different generation and is dropped. While running, a 100 ms timer (watchInserts) compares
 * each unit with what it last saw, and persist() writes all three keys on any change.
 */
#include "app/monitor/MonitorEngine.h"

#include <nlohmann/json.hpp>

#include "monitor/MonitorMatrix.h"
#include "platform/AppError.h"
#include "spatial/UpmixPlanner.h"

#include <algorithm>
#include <cmath>

namespace qm {

MonitorEngine::MonitorEngine(SettingsStore& settings, std::shared_ptr<UserDefaults> defaults, MainQueue& main,
                             QObject* parent)
    : QObject(parent),
      settings_(settings),
      defaults_(std::move(defaults)),
      main_(main),
      self_(std::make_shared<MonitorEngine*>(this)) {
    // A stored state that fails to decode leaves the default-constructed state in place.
    if (auto bytes = defaults_->data(stateKey)) {
        if (auto s = MonitorState::decodeText(bytes->toStdString())) state_ = std::move(*s);
    }
    // An empty stored value counts as no source, not as a source with an empty UID.
    if (auto bytes = defaults_->data(sourceKey); bytes && !bytes->isEmpty()) sourceUID_ = QString::fromUtf8(*bytes);
    if (auto bytes = defaults_->data(profileKey)) profileID_ = Uuid::fromString(bytes->toStdString());
    // The timer is only configured here; start() starts it and teardown() stops it.
    watch_.setInterval(100);
    connect(&watch_, &QTimer::timeout, this, &MonitorEngine::watchInserts);
}

// Through teardown() the stream is paused before the chain and node it renders into are freed.
MonitorEngine::~MonitorEngine() { teardown(); }

void MonitorEngine::setState(const MonitorState& state) {
    // An equal state returns early, so nothing is sent to the node, persisted or announced.
    if (state == state_) return;
    state_ = state;
    apply();
    persist();
    emit stateChanged();
}

// A different source or profile is persisted, announced, and rebuilds a
// running stream.
template <class T>
void MonitorEngine::setRebuilding(std::optional<T>& field, const std::optional<T>& value,
                                  void (MonitorEngine::*changed)()) {
    // An equal value is a no-op, so an unchanged field never restarts the stream.
    if (value == field) return;
    field = value;
    persist();
    emit(this->*changed)();
    // Persisting and the signal come first, so a restart already sees the new field.
    restartIfRunning();
}

void MonitorEngine::setSourceUID(const std::optional<QString>& uid) {
    // Speakers learned from the old source would be wrong for a new one; upmixAvailable() falls
    // back to the bus until start() reads the new source's positions.
    if (uid != sourceUID_) sourceSpeakers_.clear();  // known again when the new source starts
    setRebuilding(sourceUID_, uid, &MonitorEngine::sourceUIDChanged);
}

void MonitorEngine::setProfileID(const std::optional<Uuid>& id) {
    // Another profile on the device the stream plays to is only another
    // matrix: it crossfades in like any change of the controls, with no gap.
    const std::optional<OutputEndpoint> output = running_ ? outputOf(profileFor(id)) : std::nullopt;
    // Three cases rebuild through setRebuilding: the same id (a no-op there), a stopped monitor
    // (no output looked up), and a profile on another device. Only a running stream whose new
    // profile resolves to `outputUID_` skips the rebuild and gets a new matrix.
    if (id == profileID_ || !output || output->uid != outputUID_) {
        setRebuilding(profileID_, id, &MonitorEngine::profileIDChanged);
        return;
    }
    profileID_ = id;
    persist();
    emit profileIDChanged();
    apply();
}

OutputProfile MonitorEngine::profile() const { return profileFor(profileID_); }

// Fallback order: the profile with `id`; else the first speakers profile with layout l916; else
// the first profile; else a default-constructed profile when there are none. An id that matches
// nothing falls through like no id.
OutputProfile MonitorEngine::profileFor(const std::optional<Uuid>& id) const {
    const auto& profiles = settings_.value().profiles;
    if (id) {
        for (const auto& p : profiles)
            if (p.id == *id) return p;
    }
    for (const auto& p : profiles)
        if (p.kind == OutputProfile::Kind::speakers && p.layout == LayoutID::l916) return p;
    return profiles.empty() ? OutputProfile{} : profiles.front();
}

// The profile's device, or the server's default (the first it lists); the
// silent built-in output is no monitor output.
std::optional<OutputEndpoint> MonitorEngine::outputOf(const OutputProfile& profile) {
    // Takes the first listed output whose UID matches the profile's device, or the very first
    // output when the profile names none. When that choice is the null output, the result is
    // nullopt rather than the next device.
    for (const auto& o : AudioOutputs::list()) {
        if (profile.deviceUID && o.uid != *profile.deviceUID) continue;
        if (o.uid == AudioOutputs::nullUID) return std::nullopt;
        return o;
    }
    return std::nullopt;
}

bool MonitorEngine::upmixAvailable() const {
    const OutputProfile p = profile();
    if (p.kind == OutputProfile::Kind::headphones) return false;
    // Without a bus reading that the upmix can start from, there is nothing to spread.
    const auto reads = MonitorMatrix::upmixSource(state_.source, sourceSpeakers_);
    return reads && UpmixPlanner::applies(*reads, layout::speakers(p.layout));
}

std::vector<AudioOutputDevice> MonitorEngine::inputDevices() { return AudioDevices::allInputs(); }

void MonitorEngine::start() {
    // A second start() while running would tear down the live stream, so it returns first.
    if (running_) return;
    // A system without a monitor is said first: on ALSA alone no source can
    // be chosen at all, so asking for one would send the user nowhere.
    const std::optional<OutputEndpoint> output = outputOf(profile());
    // The duplex check only runs when an output was found; with no output, the missing-source
    // message still comes before the missing-output one.
    if (output && !AudioDuplexes::supports(*output)) {
        setMessage(tr("The monitor needs PipeWire or JACK: ALSA alone can't take a source"));
        return;
    }
    if (!sourceUID_) {
        setMessage(tr("Choose the source (where your DAW's bus arrives)"));
        return;
    }
    if (!output) {
        setMessage(tr("The output device isn't available"));
        return;
    }
    const std::vector<SourceEndpoint> sources = AudioDuplexes::sources();
    const std::string sourceUID = sourceUID_->toStdString();
    const SourceEndpoint* source = nullptr;
    // `source` points into the local `sources` vector, which lives until the end of start().
    for (const auto& s : sources) {
        if (s.uid == sourceUID) {
            source = &s;
            break;
        }
    }
    if (!source) {
        setMessage(tr("Couldn't combine the source and output devices"));
        return;
    }

    // One client owns both sides: with two devices its inputs are the
    // source's ports alone, so the bus's offset is the source's own channel
    // index and nothing is skipped.
    teardown();
    unit_ = std::make_unique<MatrixUnit>(main_);
    chain_ = std::make_unique<MonitorChain>(unit_->state(), main_);
    std::weak_ptr<MonitorEngine*> weak = self_;
    const uint64_t generation = generation_;
    MainQueue* queue = &main_;
    // Captures only the weak pointer, the generation and the queue, because the engine may be gone
    // by the time the sound server calls.
    auto onChange = [weak, generation, queue](DuplexChange change) {
        // On a sound-server thread: hop to the main thread.
        queue->after(0.0, [weak, generation, change] {
            auto self = weak.lock();
            if (self && (*self)->generation_ == generation) (*self)->streamChanged(change);
        });
    };
    try {
        duplex_ = AudioDuplexes::open(*source, *output, &MonitorChain::processCallback, chain_.get(), onChange);
    } catch (const AppError& e) {
        // Frees the node and chain made just above, since no stream will use them.
        teardown();
        setMessage(QString::fromStdString(e.what()));
        return;
    }
    // At most 64 source channels reach the node: the matrix is built for
    // the stream's channels, not the source's whole count.
    inputChannels_ = duplex_->inputs();
    deviceChannels_ = duplex_->outputs();
    // A stream with zero inputs or outputs would give the matrix nothing to map, so it is dropped.
    if (inputChannels_ <= 0 || deviceChannels_ <= 0) {
        teardown();
        setMessage(tr("The devices report no usable channels"));
        return;
    }
    sampleRate_ = duplex_->sampleRate();
    // The period becomes frames by rounding period() × sampleRate; e.g. 0.01 × 48000 gives 480.
    period_ = static_cast<uint32_t>(std::lround(duplex_->period() * sampleRate_));
    outputUID_ = output->uid;
    deviceSpeakers_ = AudioDevices::speakersAt(output->positions);
    sourceSpeakers_ = AudioDevices::speakersAt(source->positions);
    unit_->prepare(inputChannels_, sampleRate_);
    chain_->prepare(deviceChannels_, sampleRate_);
    chainUnits_.clear();
    // With keepRunning false, no instance from the running chain is carried into the new one.
    const QStringList skipped = chainInserts(false);
    // The matrix is set before the stream starts, so the first render already uses it.
    apply();
    try {
        duplex_->start();
    } catch (const AppError&) {
        teardown();
        setMessage(tr("Couldn't combine the source and output devices"));
        return;
    }
    // Failures of an earlier run were named then.
    seen_.clear();
    // Each unit's current figures become the baseline, so only failures during this run are named.
    for (const auto& insert : inserts_) seen_[insert.unit.get()] = seen(*insert.unit);
    watch_.start();
    setRunning(true);
    // A start with nothing skipped clears any older message.
    setMessage(skipped.isEmpty() ? std::nullopt : std::optional<QString>(skipped.join(QStringLiteral("; "))));
}

void MonitorEngine::stop() {
    teardown();
    setRunning(false);
}

void MonitorEngine::teardown() {
    // Invalidates every report still queued for the stream being torn down.
    ++generation_;
    if (duplex_) {
        // Pausing first stops the process callback before the chain it renders into is freed.
        duplex_->pause();
        duplex_.reset();
    }
    // No callback runs any more: the chain, the node and its records can go
    // (the records through the main queue, as always).
    watch_.stop();
    chain_.reset();
    unit_.reset();
}

// The restart is queued rather than run here, so it happens after the current call, possibly
// inside a stream report, returns; `running` is false meanwhile. The weak pointer skips it if the
// engine is gone.
void MonitorEngine::restartIfRunning() {
    if (!running_) return;
    teardown();
    setRunning(false);
    std::weak_ptr<MonitorEngine*> weak = self_;
    main_.after(0.0, [weak] {
        if (auto self = weak.lock()) (*self)->start();
    });
}

void MonitorEngine::apply() {
    // With no node (stopped), a new state is only persisted; the next start() builds its matrix.
    if (!unit_ || inputChannels_ <= 0) return;
    unit_->setConfig(
        MonitorMatrix::build(state_, inputChannels_, profile(), deviceChannels_, deviceSpeakers_, sourceSpeakers_));
    reportLatency();
}

void MonitorEngine::reportLatency() {
    // The stream is told the node's latency plus the chain's, the chain counting as 0 when absent.
    if (duplex_ && unit_) duplex_->setLatency(unit_->latency() + (chain_ ? chain_->latency() : 0));
}

// Instances of every insert for the stream: with `keepRunning`, those the
// chain runs already for the unchanged start of the list; instances a unit
// made for this stream's shape and never ran; new ones for the rest. The
// chain crossfades to the list. An insert that cannot be made is left out
// and named.
QStringList MonitorEngine::chainInserts(bool keepRunning) {
    MonitorChain::Inserts list;
    std::vector<const Lv2Unit*> units;
    QStringList skipped;
    const MonitorChain::Inserts& running = chain_->inserts();
    bool same = keepRunning;
    for (const auto& insert : inserts_) {
        const size_t at = list.size();
        // `same` stays true only along the matching start of the list; after the first mismatch it
        // stays false. E.g. running [A,B,C] and new list [A,C]: A keeps its running instances, and
        // C at index 1 no longer matches.
        same = same && at < chainUnits_.size() && at < running.size() && chainUnits_[at] == insert.unit.get();
        std::shared_ptr<Lv2Instances> instances;
        if (same) {
            // Instances already in the running chain are used again as they are.
            instances = running[at];
        } else if (const auto& latest = insert.unit->latest();
                   latest && !latest->isLive() && latest->channels() == deviceChannels_ &&
                   latest->sampleRate() == sampleRate_ && latest->block() == period_) {
            // Idle instances made for this stream's channels, rate and period are used instead of
            // making new ones.
            instances = latest;
        } else {
            try {
                instances = insert.unit->instantiate(deviceChannels_, sampleRate_, period_);
            } catch (const AppError&) {
                skipped << tr("%1 couldn't be loaded and is skipped").arg(insert.name);
                // A skipped insert is in neither `list` nor `units`, which keeps them aligned.
                // Setting `same` false stops later inserts from matching running instances by
                // position.
                same = false;
                continue;
            }
        }
        instances->live();
        list.push_back(std::move(instances));
        units.push_back(insert.unit.get());
    }
    chain_->setInserts(std::move(list));
    chainUnits_ = std::move(units);
    reportLatency();
    return skipped;
}

void MonitorEngine::persist() {
    // All three keys are written even if an earlier write fails; `saved` only gathers the results.
    bool saved = true;
    try {
        saved &= defaults_->setData(stateKey, QByteArray::fromStdString(state_.encode()));
    } catch (const nlohmann::json::exception&) {
        // A state JSON cannot hold is not stored; the one stored before stays.
        saved = false;
    }
    // With no source the key is removed, so restoring also yields none.
    saved &= sourceUID_ ? defaults_->setData(sourceKey, sourceUID_->toUtf8()) : defaults_->removeValue(sourceKey);
    saved &= profileID_ ? defaults_->setData(profileKey, QByteArray::fromStdString(profileID_->uuidString()))
                        : defaults_->removeValue(profileKey);
    if (!saved) setMessage(tr("The monitor settings could not be saved"));
}

void MonitorEngine::streamChanged(DuplexChange change) {
    // A report that arrives after the stream was dropped has nothing to act on.
    if (!duplex_) return;
    switch (change) {
        case DuplexChange::rateChanged:
            restartIfRunning();
            return;
        case DuplexChange::sourceLost:
            teardown();
            setRunning(false);
            setMessage(tr("The source device isn't available"));
            return;
        case DuplexChange::outputLost:
            teardown();
            setRunning(false);
            setMessage(tr("The output device isn't available"));
            return;
        case DuplexChange::serverLost:
            teardown();
            setRunning(false);
            setMessage(tr("The sound server stopped"));
            return;
    }
}

std::vector<Lv2Plugin> MonitorEngine::effectComponents() {
    std::vector<Lv2Plugin> all = Lv2Host::plugins();
    sortComponents(all);
    return all;
}

void MonitorEngine::sortComponents(std::vector<Lv2Plugin>& components) {
    std::sort(components.begin(), components.end(), [](const Lv2Plugin& a, const Lv2Plugin& b) {
        // Compares the joined strings with no separator, byte by byte, so capitals sort before
        // lower case.
        return a.manufacturer + a.name < b.manufacturer + b.name;
    });
}

std::vector<MonitorEngine::ComponentGroup> MonitorEngine::groupComponents(const std::vector<Lv2Plugin>& components,
                                                                          int channels, const QString& search) {
    // An empty search gives no words; all_of over none is true, so every fitting plug-in passes.
    const QStringList words = search.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    std::vector<ComponentGroup> groups;
    for (const auto& c : components) {
        if (!Lv2Host::fits(c, channels)) continue;
        const QString text = QString::fromStdString(c.manufacturer + " " + c.name);
        if (!std::all_of(words.begin(), words.end(), [&](const QString& w) { return text.contains(w, Qt::CaseInsensitive); }))
            continue;
        // Groups are made in first-seen order; the stable sort by category keeps each group's
        // plug-in order.
        auto g = std::find_if(groups.begin(), groups.end(), [&](const ComponentGroup& x) { return x.category == c.category; });
        if (g == groups.end()) g = groups.insert(groups.end(), ComponentGroup{c.category, {}});
        g->plugins.push_back(c);
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const ComponentGroup& a, const ComponentGroup& b) { return a.category < b.category; });
    return groups;
}

int MonitorEngine::insertChannels() const {
    // teardown() does not reset `deviceChannels_`, so after a stop this is still the last stream's
    // count.
    if (deviceChannels_ > 0) return deviceChannels_;
    const OutputProfile p = profile();
    if (p.kind == OutputProfile::Kind::headphones) return 2;
    // A profile with no outputs still gives one channel.
    return std::max(static_cast<int>(p.outputs.size()), 1);
}

void MonitorEngine::addInsert(const Lv2Plugin& component) {
    // Before any stream there is no rate or period, so 48000 and kMaxRenderFrames are used.
    const double rate = sampleRate_ > 0 ? sampleRate_ : 48000.0;
    const uint32_t block = period_ > 0 ? period_ : kMaxRenderFrames;
    std::shared_ptr<Lv2Unit> unit;
    try {
        unit = std::make_shared<Lv2Unit>(component, insertChannels(), rate, block);
    } catch (const AppError& e) {
        setMessage(QString::fromStdString(e.what()));
        return;
    }
    const QString name = QString::fromStdString(component.manufacturer + ": " + component.name);
    inserts_.push_back(Insert{Uuid::random(), name, std::move(unit)});
    emit insertsChanged();
    if (running_) {
        // keepRunning true keeps the instances of the unchanged start of the list, so the existing
        // inserts keep running.
        const QStringList skipped = chainInserts(true);
        if (!skipped.isEmpty()) setMessage(skipped.join(QStringLiteral("; ")));
    }
}

void MonitorEngine::removeInsert(const Uuid& id) {
    const auto before = inserts_.size();
    // The unit's entry in `seen_` goes too, so a later unit at the same address does not inherit
    // its figures.
    for (const auto& i : inserts_)
        if (i.id == id) seen_.erase(i.unit.get());
    std::erase_if(inserts_, [&](const Insert& i) { return i.id == id; });
    windows_.erase(id);
    // An unknown id changes nothing and announces nothing.
    if (inserts_.size() == before) return;
    emit insertsChanged();
    if (running_) {
        const QStringList skipped = chainInserts(true);
        if (!skipped.isEmpty()) setMessage(skipped.join(QStringLiteral("; ")));
    }
}

void MonitorEngine::toggleBypass(const Uuid& id) {
    for (auto& insert : inserts_) {
        if (insert.id != id) continue;
        const bool on = !insert.unit->bypassed();
        insert.unit->setBypassed(on);
        // Only the message naming this insert's failure is cleared, and only when the bypass is
        // turned off.
        if (!on && message_ == failureText(insert)) setMessage(std::nullopt);
        reportLatency();
        emit insertsChanged();
        return;
    }
}

double MonitorEngine::latency(const Insert& insert) {
    const auto& instances = insert.unit->latest();
    // Bypassed, never instantiated, or no usable rate: 0. Otherwise the plug-in's frames over the
    // rate; e.g. 480 at 48000 gives 0.01 s.
    if (insert.unit->bypassed() || !instances || instances->sampleRate() <= 0) return 0.0;
    return insert.unit->latency() / instances->sampleRate();
}

void MonitorEngine::showUI(const Uuid& id) {
    const auto it = std::find_if(inserts_.begin(), inserts_.end(), [&](const Insert& i) { return i.id == id; });
    if (it == inserts_.end()) return;
    // An existing window is only presented again; the factory runs once per id until the window is
    // dropped.
    if (auto w = windows_.find(id); w != windows_.end()) {
        w->second->present();
        return;
    }
    if (!windowFactory_) return;
    auto window = windowFactory_(*it);
    // A null window is not stored, so a later showUI() asks the factory again.
    if (!window) return;
    window->present();
    windows_[id] = std::move(window);
}

MonitorEngine::InsertWindow* MonitorEngine::window(const Uuid& id) const {
    const auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

void MonitorEngine::closeFailedWindow(const Uuid& id, const QString& message) {
    // Erasing destroys the window, and destroying it closes it.
    windows_.erase(id);
    setMessage(message);
}

MonitorEngine::Seen MonitorEngine::seen(const Lv2Unit& unit) {
    return {unit.failures(), unit.bypassed(), unit.latency()};
}

QString MonitorEngine::failureText(const Insert& insert) const {
    return tr("%1 failed and is bypassed").arg(insert.name);
}

// While running, the inserts as the audio thread leaves them: each new
// failure is named (the message says the latest), a bypass or latency that
// changed is announced for the rows, and the ports declare the latency the
// plug-ins report now.
void MonitorEngine::watchInserts() {
    if (!chain_) return;
    bool changed = false;
    for (const auto& insert : inserts_) {
        const Seen now = seen(*insert.unit);
        // A unit with no entry yet (added while running) is compared with a zeroed Seen.
        Seen& before = seen_[insert.unit.get()];
        if (now == before) continue;
        // Only a new failure sets the message; a changed bypass or latency is just announced.
        if (now.failures != before.failures) setMessage(failureText(insert));
        before = now;
        changed = true;
    }
    if (!changed) return;
    reportLatency();
    emit insertsChanged();
}

void MonitorEngine::setRunning(bool running) {
    // Announces only a real change.
    if (running == running_) return;
    running_ = running;
    emit runningChanged();
}

void MonitorEngine::setMessage(const std::optional<QString>& text) {
    if (text == message_) return;
    message_ = text;
    emit messageChanged();
}

}  // namespace qm
