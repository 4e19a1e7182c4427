/*
 * Sends a stretch of the open document's audio to a remote generation service and writes the takes
 * it returns into a given folder as WAV files. A call to generate checks the input and builds a
 * Job. For an intro it posts the generation request at once. For a loop or an ending it first
 * copies the span, encodes it as AAC on the pool, uploads it and then posts the request. The
 * service's task is polled on a timer until it reports done or failed, or the time limit passes.
 * Each take is then downloaded in turn, decoded, and written as a full take and, for intros and
 * endings, as a trimmed one. Only one job lives in job_ at a time, and every asynchronous callback
 * compares the job's id, so an answer for a job that has ended is dropped.
 */
#include "app/editor/AIGenerator.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <system_error>

#include "analysis/Signal.h"
#include "app/core/Handoff.h"
#include "app/editor/EditorModel.h"
#include "audio/TextTable.h"
#include "audio/WavFileWriter.h"
#include "platform/AacFileWriter.h"
#include "platform/AppError.h"
#include "platform/FileAccess.h"
#include "platform/Uuid.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The clip sent is at most this long: a longer span keeps its last 170 seconds, and durationSec is
// capped to match.
constexpr double kClipLimitSeconds = 170;
// An ending's span is the last 60 seconds before the music's end, or starts at frame 0 if the
// music ends sooner.
constexpr double kEndingWindowSeconds = 60;
// Bit rate handed to the AAC writer for the uploaded clip.
constexpr int64_t kClipBitRate = 192000;
// Frames per append while encoding the clip; at 48000 Hz one block is about 0.68 s.
constexpr int64_t kClipBlock = 32768;

// The whole frames of `seconds` at `sr`.
int64_t framesOf(double seconds, double sr) { return int64_t(sr * seconds); }

// Converts a UTF-8 std::string for JSON fields and status text.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The service's text for a failure, on one line; `fallback` when it gives none.
QString errorText(const QJsonObject& answer, const char* fallback) {
    // simplified collapses newlines and runs of spaces, so a multi-line message fits the one-line
    // status; a missing or non-string error field gives empty text and so the fallback.
    QString text = answer.value(QStringLiteral("error")).toString().simplified();
    return text.isEmpty() ? QString::fromUtf8(fallback) : text;
}

// An answer's failure, if it is one: any HTTP status but 200 is the
// service's error; without an HTTP status, or after a body that broke off,
// the transport's own error.
std::optional<AppError> replyFailure(QNetworkReply* reply, const QJsonObject& answer) {
    // The status is checked before the transport error, so an HTTP failure reports the service's
    // own text rather than the network layer's message.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        return AppError(AIGenerator::kServiceError, errorText(answer, "Generation service error").toStdString());
    if (reply->error() != QNetworkReply::NoError)
        return AppError(int(reply->error()), reply->errorString().simplified().toStdString());
    // No transport error but no HTTP status either is treated as a service error, not as success.
    if (!status.isValid())
        return AppError(AIGenerator::kServiceError, "Generation service error");
    return std::nullopt;
}

QJsonObject jsonObject(const QByteArray& data) {
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    // Any body that is not a JSON object, including an empty or broken-off one, gives an empty
    // object, so callers' lookups simply find nothing.
    return doc.isObject() ? doc.object() : QJsonObject{};
}

// Only web addresses are fetched: a take named by any other scheme (a local
// file, say) is not the service's to hand out.
std::optional<QUrl> takeAddress(const QJsonValue& value) {
    if (!value.isString())
        return std::nullopt;
    // StrictMode rejects text with invalid characters instead of correcting it.
    const QUrl url(value.toString(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != "http" && scheme != "https"))
        return std::nullopt;
    return url;
}

// The WAVE mask of a take: front left and right for two channels, centre
// for one, none for more (a mask of fewer speakers than channels would
// misdescribe the file).
uint32_t takeMask(size_t channels) { return channels == 2 ? 3u : channels == 1 ? 4u : 0u; }

// Through a temporary file: an unfinished take is not a take, not even
// when the process dies while writing it.
void writeWav(const fs::path& url, const PlanarAudio& audio,
              const std::vector<std::vector<float>>& channels, const std::string& description) {
    FileAccess::writeThroughTemporary(url, [&](FileAccess::TemporaryFile& file) {
        // The channel count and mask come from the channels passed, so a trimmed take is described
        // by its own list; audio supplies only the sample rate.
        WavFileWriter writer(file.fd(), file.displayName(), audio.sampleRate, int(channels.size()),
                             takeMask(channels.size()), description);
        writer.appendAll(channels);
        writer.finish();
    });
}

}  // namespace

// State of one generation from its first request to its last take; owned by job_ and reset as a
// whole, so callbacks compare its id instead of keeping a pointer to it.
struct AIGenerator::Job {
    // Set from a process-wide counter that starts at 1.
    uint64_t id = 0;
    // The service as it was when the generation began: a change of the
    // settings meanwhile goes to the next one.
    Service service;
    Kind kind = Kind::intro;
    std::string name;
    // Seconds per bar from the tempo and metre; for example, 120 bpm in 4/4 gives 2 s.
    double barSeconds = 0;
    fs::path folder;
    bool madeFolder = false;  // by this generation
    // Request sent to ai/generate; prepare fills it, and a successful upload adds clipUrl before
    // it is sent.
    QJsonObject body;
    QString taskId;
    // Started when the service names a task; poll measures the time limit from this moment.
    QElapsedTimer clock;
    // Take descriptions from the finished task; nextTrack is the index downloadNext looks at next,
    // past any entry already skipped.
    std::vector<QJsonObject> tracks;
    size_t nextTrack = 0;
    // Highest take number written so far; the next take searches for a free number from one above
    // it.
    int lastNumber = 0;
    // Files written so far, reported on success; after a failure they stay on disk.
    std::vector<fs::path> written;
};

// The wire name sent as kind and used in the take's WAV description.
std::string AIGenerator::rawValue(Kind kind) {
    static constexpr auto table =
        textTable<Kind>({{Kind::intro, "intro"}, {Kind::ending, "ending"}, {Kind::variation, "variation"}});
    return std::string(table.text(kind));
}

std::string AIGenerator::title(Kind kind) {
    switch (kind) {
        case Kind::intro: return "AI Intro";
        case Kind::ending: return "AI Ending";
        case Kind::variation: return "AI Variation";
    }
    // Reached only for a value outside the three enumerators.
    return "AI Intro";
}

AIGenerator::AIGenerator(QObject* parent) : AIGenerator(Service{}, parent) {}

AIGenerator::AIGenerator(Service service, QObject* parent)
    : QObject(parent), service_(std::move(service)), network_(new QNetworkAccessManager(this)) {}

AIGenerator::~AIGenerator() = default;

std::optional<QString> AIGenerator::refusal(const QString& address) {
    const QString text = address.trimmed();
    // An empty or whitespace-only address means no service is set.
    if (text.isEmpty()) return QString::fromUtf8(kNoServiceText);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("The AI generation service's address is no web address: ") + text;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https") return std::nullopt;
    // Plain http only to this machine: a service the user runs here (and
    // the tests' stand-in); anything further would carry the audio in clear.
    const QHostAddress host(url.host());
    // A host name that is not a literal IP gives a null QHostAddress that is not loopback, so only
    // the name localhost is accepted by its spelling.
    const bool loopback = url.host().compare("localhost", Qt::CaseInsensitive) == 0 || host.isLoopback();
    if (scheme == "http" && loopback) return std::nullopt;
    return QStringLiteral("The AI generation service must be reached over https: ") + text;
}

std::optional<QString> AIGenerator::unavailable() const {
    return refusal(service_.baseAddress.toString());
}

// Gathers what a generation needs from the editor; without a document, audio, analysis or pins it
// does nothing.
void AIGenerator::generate(Kind kind, const EditorModel& editor, const fs::path& folder) {
    const auto& doc = editor.doc();
    const auto& analysis = editor.analysis();
    const auto& pins = editor.pins();
    if (!doc || !doc->channels || !analysis || !pins)
        return;
    Input input;
    input.url = doc->url;
    input.sampleRate = doc->sampleRate;
    input.bpm = analysis->grid.bpm;
    input.beatsPerBar = analysis->grid.beatsPerBar;
    input.keyTonic = analysis->key.tonic;
    input.keyMode = analysis->key.mode;
    // Pins are bar indices; frame turns them into frames through the analysis's bar boundaries.
    input.loopStartFrame = editor.frame(pins->loopStart);
    input.loopEndFrame = editor.frame(pins->loopEnd);
    input.musicEndFrame = editor.frame(pins->musicEnd);
    generate(kind, input, *doc->channels, folder);
}

void AIGenerator::generate(Kind kind, const Input& input,
                           const std::vector<std::vector<float>>& channels,
                           const fs::path& folder) {
    // A second generation while one runs, an unusable service, and input that would divide by zero
    // or give a reversed loop are each ignored, leaving the status as it was.
    if (running_ || unavailable() || channels.empty() || !(input.sampleRate > 0) || !(input.bpm > 0) ||
        input.beatsPerBar < 1 || input.loopStartFrame > input.loopEndFrame)
        return;
    // Shared by all generators in the process; the prefix increment makes the first id 1.
    static uint64_t nextId = 0;
    auto job = std::make_unique<Job>();
    job->id = ++nextId;
    job->service = service_;
    job->kind = kind;
    job->name = input.url.stem().string();
    job->barSeconds = 60.0 / input.bpm * input.beatsPerBar;
    job->folder = folder;
    const double sr = input.sampleRate;

    const int64_t endingEnd = input.musicEndFrame;
    // For example, music ending at 100 s at 48000 Hz gives frames 1920000 to 4800000; music ending
    // at 40 s clamps the start to 0.
    const int64_t endingStart = std::max<int64_t>(endingEnd - framesOf(kEndingWindowSeconds, sr), 0);
    // An intro also takes the loop span, though prepare sends no audio for it.
    const auto [spanStart, spanEnd] = kind == Kind::ending
                                          ? std::pair{endingStart, endingEnd}
                                          : std::pair{input.loopStartFrame, input.loopEndFrame};

    // Running and status are set before prepare, so a failure inside it can clear them again
    // through fail.
    setRunning(kind);
    setStatus(QStringLiteral("Preparing…"));
    // Exceptions thrown at once, such as from the intro's first request, end the job here; later
    // failures arrive through the callbacks.
    try {
        prepare(std::move(job), input, channels, spanStart, spanEnd);
    } catch (const std::exception& e) {
        fail(e);
    }
}

void AIGenerator::prepare(std::unique_ptr<Job> job, const Input& input,
                          const std::vector<std::vector<float>>& channels, int64_t spanStart,
                          int64_t spanEnd) {
    const Kind kind = job->kind;
    const double sr = input.sampleRate;

    QJsonObject body;
    body["kind"] = q(rawValue(kind));
    body["name"] = q(job->name);
    body["bpm"] = input.bpm;
    // Minor keys get an m suffix: tonic A in minor is sent as Am; any other mode sends the bare
    // tonic.
    body["key"] = q(input.keyTonic + (input.keyMode == "minor" ? "m" : ""));

    // An intro is generated from tempo and key alone, with no upload: four bars, for example 8 s
    // at 120 bpm in 4/4.
    if (kind == Kind::intro) {
        body["bars"] = 4;
        body["durationSec"] = 4 * job->barSeconds;
        job->body = body;
        job_ = std::move(job);
        sendGeneration();
        return;
    }

    const int64_t limit = framesOf(kClipLimitSeconds, sr);
    const int64_t spanFrames = std::max<int64_t>(spanEnd - spanStart, 0);
    // The duration asked for is the span capped at the clip limit; a 200 s loop asks for 170 s.
    body["durationSec"] = double(std::min(spanFrames, limit)) / sr;
    if (kind == Kind::ending)
        body["endStyle"] = "cadential";
    job->body = body;

    // Only the part of the span that is sent is copied, so the document may
    // change while the clip is encoded.
    int64_t frames = int64_t(channels[0].size());
    // Frames readable in both of the first two channels; only these two are sent, and the encoder
    // repeats the first channel when there is only one.
    if (channels.size() > 1)
        frames = std::min(frames, int64_t(channels[1].size()));
    // The span is clamped into the audio, and clipStart never passes clipEnd, so a span past the
    // end is cut short and an empty span gives an empty clip.
    const int64_t clipEnd = std::clamp<int64_t>(spanEnd, 0, frames);
    // Keeps the last kClipLimitSeconds of a longer span, matching durationSec.
    const int64_t clipStart = std::clamp<int64_t>(std::max(spanStart, spanEnd - limit), 0, clipEnd);
    std::vector<std::vector<float>> clip;
    for (size_t c = 0; c < std::min<size_t>(channels.size(), 2); ++c)
        clip.emplace_back(channels[c].begin() + clipStart, channels[c].begin() + clipEnd);

    // The id is read before the job moves into job_, so the pool task can later tell whether this
    // job is still the current one.
    const uint64_t id = job->id;
    job_ = std::move(job);
    // The generator may be destroyed while the clip encodes; the QPointer is then null and the
    // result is dropped.
    QPointer<AIGenerator> self(this);
    handoff::toPool([self, id, sr, clip = std::move(clip)] {
        std::optional<QByteArray> bytes;
        std::optional<AppError> error;
        try {
            // Encodes the whole copied clip; encodeClip clamps the range again and throws AppError
            // for a rate it cannot encode.
            bytes = encodeClip(clip, sr, 0, int64_t(clip[0].size()));
        } catch (const AppError& e) {
            error = e;
        } catch (const std::exception& e) {
            // Other exceptions, such as memory refused, are reported under the AAC failure code.
            error = AppError(kAacWriteFailed, e.what());
        }
        handoff::toThreadOf(
            nullptr,
            [self, id, bytes = std::move(bytes), error = std::move(error)] {
                // While encoding, the job may have failed, finished or been replaced by a newer
                // one; the result is dropped in each case.
                if (!self || !self->job_ || self->job_->id != id)
                    return;
                if (error)
                    return self->fail(*error);
                self->setStatus(QStringLiteral("Uploading…"));
                // bytes holds a value here, because error stays unset only when encodeClip
                // returned.
                self->request(QStringLiteral("ai/clip"), "POST", &*bytes, QStringLiteral("audio/mp4"),
                              {}, [self](const QJsonObject& answer) {
                                  const QJsonValue url = answer.value("url");
                                  // Without a string url the generation is still sent, just with
                                  // no clipUrl in the body.
                                  if (url.isString())
                                      self->job_->body["clipUrl"] = url;
                                  self->sendGeneration();
                              });
            });
    });
}

// Sends one call to the job's service and calls onAnswer with the parsed JSON, but only when the
// reply succeeded and the job is still the same; job_ must be set when this is called.
void AIGenerator::request(const QString& path, const QByteArray& method, const QByteArray* body,
                          const QString& contentType, const QString& query, Answer onAnswer) {
    const Service& service = job_->service;
    QUrl url = service.baseAddress;
    // The path goes below the base's own path: a base path /api gives /api/ai/generate.
    QString basePath = url.path();
    if (!basePath.endsWith('/'))
        basePath += '/';
    url.setPath(basePath + path);
    url.setQuery(query.isEmpty() ? QString() : query, QUrl::StrictMode);
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // Qt's transfer timeout counts time without data, so a slow but steady transfer is not cut
    // off.
    req.setTransferTimeout(int(service.requestTimeout.count()));
    // The bearer header is added only when a key is set.
    if (!service.key.isEmpty()) req.setRawHeader("Authorization", "Bearer " + service.key.toUtf8());
    // A body is sent for the POST calls; the GET poll goes without one.
    QNetworkReply* reply = body ? network_->sendCustomRequest(req, method, *body)
                                : network_->sendCustomRequest(req, method);
    const uint64_t id = job_->id;
    // With this object as context, the connection is removed if the generator is destroyed first.
    connect(reply, &QNetworkReply::finished, this, [this, reply, id, onAnswer = std::move(onAnswer)] {
        // deleteLater comes before any early return, so every reply is freed whether or not its
        // job is still current.
        reply->deleteLater();
        if (!job_ || job_->id != id)
            return;
        const QJsonObject answer = jsonObject(reply->readAll());
        if (auto failure = replyFailure(reply, answer))
            return fail(*failure);
        // onAnswer may throw, for example when no task is named; this ends the job just like a
        // failed reply.
        try {
            onAnswer(answer);
        } catch (const std::exception& e) {
            fail(e);
        }
    });
}

void AIGenerator::sendGeneration() {
    // Compact JSON: the body is sent on one line with no indentation.
    const QByteArray body = QJsonDocument(job_->body).toJson(QJsonDocument::Compact);
    request(QStringLiteral("ai/generate"), "POST", &body, QStringLiteral("application/json"), {},
            [this](const QJsonObject& answer) {
                const QJsonValue task = answer.value("taskId");
                if (!task.isString() || task.toString().isEmpty())
                    throw AppError(kNoTask, "The generation service named no task");
                job_->taskId = task.toString();
                const QJsonValue used = answer.value("used"), allowance = answer.value("allowance");
                // Counts are shown only when both are whole numbers below 9e15, where a double
                // still holds each integer exactly and the cast to int64_t cannot overflow.
                auto isInteger = [](const QJsonValue& v) {
                    return v.isDouble() && std::trunc(v.toDouble()) == v.toDouble() &&
                           std::abs(v.toDouble()) < 9.0e15;
                };
                if (isInteger(used) && isInteger(allowance))
                    setUsage(q(fmt::format("{} of {} generations used this month",
                                           int64_t(used.toDouble()), int64_t(allowance.toDouble()))));
                // The clock starts when the task is named, before the first poll, so the upload
                // time does not count against the limit.
                job_->clock.start();
                poll();
            });
}

// Schedules one status check after pollInterval; each unfinished answer calls poll again, so
// checks run one at a time until the task ends or the limit passes.
void AIGenerator::poll() {
    if (job_->clock.elapsed() >= job_->service.timeLimit.count())
        return fail(AppError(kStillGenerating, "Still generating after 8 minutes. Try again shortly."));
    // Elapsed milliseconds are shown in whole seconds: 65400 ms shows as 65s.
    setStatus(q(fmt::format("Generating… {}s", job_->clock.elapsed() / 1000)));
    const uint64_t id = job_->id;
    // The single shot is bound to this object, so it does not fire after destruction; the id check
    // drops it once the job has ended.
    QTimer::singleShot(job_->service.pollInterval, this, [this, id] {
        if (!job_ || job_->id != id)
            return;
        // Encoded in full: a task identifier may hold "+", "&" or "=".
        const QString query =
            QStringLiteral("taskId=") + QString::fromLatin1(QUrl::toPercentEncoding(job_->taskId));
        request(QStringLiteral("ai/generate"), "GET", nullptr, QStringLiteral("application/json"),
                query, [this](const QJsonObject& answer) {
                    const QString status = answer.value("status").toString();
                    if (status == "failed")
                        throw AppError(kGenerationFailed,
                                       errorText(answer, "Generation failed").toStdString());
                    const QJsonValue tracks = answer.value("tracks");
                    // The only finished state is done with an array of objects; any other status,
                    // including none, keeps polling.
                    const bool usable =
                        status == "done" && tracks.isArray() &&
                        std::all_of(tracks.toArray().begin(), tracks.toArray().end(),
                                    [](const QJsonValue& t) { return t.isObject(); });
                    if (!usable)
                        return poll();
                    // A task that is done but has no takes is reported as still generating.
                    if (tracks.toArray().isEmpty())
                        throw AppError(kStillGenerating,
                                       "Still generating after 8 minutes. Try again shortly.");
                    for (const QJsonValue& t : tracks.toArray())
                        job_->tracks.push_back(t.toObject());
                    setStatus(QStringLiteral("Downloading takes…"));
                    // create_directories returns true only when it made the folder, so fail
                    // removes only a folder this job made; if it throws, request's handler fails
                    // the job.
                    job_->madeFolder = fs::create_directories(job_->folder);
                    downloadNext();
                });
    });
}

// Downloads takes one after another: each finished download writes its take and calls this again,
// and when no usable address is left the job succeeds, even with no files written.
void AIGenerator::downloadNext() {
    std::optional<QUrl> url;
    // Entries without an http or https address are skipped; nextTrack moves past every entry
    // looked at.
    while (!url && job_->nextTrack < job_->tracks.size())
        url = takeAddress(job_->tracks[job_->nextTrack++].value("url"));
    if (!url)
        return finishWithSuccess();

    QNetworkRequest req(*url);
    // Take downloads go without the Authorization header that request adds for the service's own
    // calls.
    req.setTransferTimeout(int(job_->service.requestTimeout.count()));
    QNetworkReply* reply = network_->get(req);
    const uint64_t id = job_->id;
    connect(reply, &QNetworkReply::finished, this, [this, reply, id] {
        reply->deleteLater();
        if (!job_ || job_->id != id)
            return;
        const QByteArray data = reply->readAll();
        // A take's body is audio, not JSON, so a failure falls back to the transport's text or the
        // generic one.
        if (auto failure = replyFailure(reply, jsonObject(data)))
            return fail(*failure);
        // A random name in the temporary directory keeps concurrent downloads and other processes
        // from colliding.
        const fs::path file =
            fs::temp_directory_path() / ("qm-take-" + Uuid::random().uuidString() + ".mp3");
        try {
            {
                // The stream is closed and checked before decoding, so a short write fails the job
                // instead of producing a cut take.
                std::ofstream out(file, std::ios::binary);
                out.write(data.constData(), data.size());
                out.close();
                if (!out)
                    throw AppError(WavFileWriter::kWriteFailed,
                                   "Cannot write the downloaded take " + file.filename().string());
            }
            // The number passed is one above the last written; writeTake may raise it past names
            // already in use.
            writeTake(file, ++job_->lastNumber);
        } catch (const std::exception& e) {
            // The temporary download is removed on the failure path as well as on success.
            std::error_code ec;
            fs::remove(file, ec);
            return fail(e);
        }
        std::error_code ec;
        fs::remove(file, ec);
        downloadNext();
    });
}

// Decodes one downloaded take and writes it (and, for intros and endings,
// its trimmed form) under the first take number from `number` on whose
// names are all free, so that an earlier generation's takes stay.
void AIGenerator::writeTake(const fs::path& downloaded, int number) {
    // job_ is set here: the only caller is a download callback that has just checked the job's id.
    Job& job = *job_;
    const PlanarAudio audio = Signal::readPlanar(downloaded);
    const bool trimmed = job.kind != Kind::variation;
    const std::string stem = job.name + " - " + title(job.kind) + " ";
    auto fullName = [&](int n) { return job.folder / fmt::format("{}{} (full take).wav", stem, n); };
    auto trimName = [&](int n) { return job.folder / fmt::format("{}{}.wav", stem, n); };
    // If take 1 of this name is already on disk, number 1 becomes 2; for intros and endings both
    // the full and the trimmed names must be free.
    while (fs::exists(fullName(number)) || (trimmed && fs::exists(trimName(number))))
        ++number;
    job.lastNumber = number;

    const std::string raw = rawValue(job.kind);
    writeWav(fullName(number), audio, audio.channels,
             "Quillmarsh Vanta AI " + raw + " take for " + job.name);
    job.written.push_back(fullName(number));
    if (!trimmed)
        return;
    const bool intro = job.kind == Kind::intro;
    const auto cut =
        intro ? transitionTrim(audio.channels, audio.sampleRate,
                               {.intro = true, .length = job.barSeconds + 4 * job.barSeconds, .fade = job.barSeconds / 4})
              : transitionTrim(audio.channels, audio.sampleRate, {.intro = false, .length = 15, .fade = 1});
    writeWav(trimName(number), audio, cut,
             "Quillmarsh Vanta AI " + raw + " for " + job.name + ", trimmed");
    job.written.push_back(trimName(number));
}

void AIGenerator::finishWithSuccess() {
    // The written list is taken before job_ is reset; the newest files then go to the front of
    // results_.
    std::vector<fs::path> written = std::move(job_->written);
    job_.reset();
    results_.insert(results_.begin(), written.begin(), written.end());
    emit resultsChanged();
    setStatus(q(fmt::format("{} files written", written.size())));
    // Running is cleared last, after results and status have been updated.
    setRunning(std::nullopt);
    emit revealRequested(written);
}

void AIGenerator::fail(const std::exception& error) {
    // The folder this generation made is removed again when nothing went
    // into it: an edits folder without notes would be passed over by the
    // temp edits. Takes already written stay, and the folder with them.
    if (job_ && job_->madeFolder) {
        std::error_code ec;
        // fs::remove deletes only an empty directory, so a folder holding takes stays; the error
        // code keeps that case from throwing.
        fs::remove(job_->folder, ec);
    }
    job_.reset();
    // The error text is shown as the status, on one line.
    setStatus(QString::fromUtf8(error.what()).simplified());
    setRunning(std::nullopt);
}

// Emits only on a real change; setStatus and setUsage follow the same rule.
void AIGenerator::setRunning(std::optional<Kind> kind) {
    if (running_ == kind)
        return;
    running_ = kind;
    emit runningChanged();
}

void AIGenerator::setStatus(const QString& text) {
    if (status_ == text)
        return;
    status_ = text;
    emit statusChanged();
}

void AIGenerator::setUsage(const QString& text) {
    if (usage_ == text)
        return;
    usage_ = text;
    emit usageChanged();
}

// Encodes frames start to end of the first two channels as stereo AAC in a temporary .m4a file and
// returns that file's bytes; a mono input is sent as the same channel on both sides.
QByteArray AIGenerator::encodeClip(const std::vector<std::vector<float>>& channels, double sr,
                                   int64_t start, int64_t end) {
    if (channels.empty())
        throw AppError(kClipFormat, "There is no audio to send");
    // The encoder takes an integer rate: 44100.0 passes, and 44100.5 throws.
    const int rate = int(std::lround(sr));
    if (!(sr > 0) || std::abs(sr - rate) > 1e-9)
        throw AppError(kClipFormat, fmt::format("Cannot encode AAC at {} Hz", sr));
    const std::vector<float>& left = channels[0];
    const std::vector<float>& right = channels.size() > 1 ? channels[1] : channels[0];
    // end is clamped to what both the left and right channels hold.
    end = std::clamp<int64_t>(end, 0, int64_t(std::min(left.size(), right.size())));
    // Keeps at most the last kClipLimitSeconds before end, and start never passes end.
    start = std::clamp<int64_t>(std::max(start, end - framesOf(kClipLimitSeconds, sr)), 0, end);

    const fs::path file =
        fs::temp_directory_path() / ("qm-clip-" + Uuid::random().uuidString() + ".m4a");
    // Removes the temporary file on every exit, including a throw from the writer or the
    // read-back.
    struct Remove {
        fs::path file;
        ~Remove() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } remove{file};

    {
        // The writer lives only in this block, so it is destroyed before the file is read back.
        AacFileWriter writer(file, rate, 2, kClipBitRate);
        for (int64_t at = start; at < end; at += kClipBlock) {
            const int64_t n = std::min(kClipBlock, end - at);
            // For a mono input the right pointer repeats the left one.
            const float* block[2] = {left.data() + at, right.data() + at};
            writer.append(block, n);
        }
        writer.finish();
    }
    std::ifstream in(file, std::ios::binary);
    QByteArray bytes;
    char buffer[65536];
    // The condition also takes the last partial read, whose gcount is below the buffer size.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        bytes.append(buffer, in.gcount());
    // Only bad() counts as an error: eof and fail are expected at the end of the file.
    if (in.bad())
        throw AppError(kAacWriteFailed, "Cannot read back the encoded clip");
    return bytes;
}

// Returns the first (intro) or last (ending) `length` seconds of each channel with a quarter-wave
// fade over `fade` seconds: a fade out at the end of an intro, a fade in at the start of an
// ending.
std::vector<std::vector<float>> AIGenerator::transitionTrim(const std::vector<std::vector<float>>& channels,
                                                            double sr, const Trim& trim) {
    const auto [intro, length, fade] = trim;
    if (channels.empty() || channels[0].empty())
        return channels;
    const int64_t total = int64_t(channels[0].size());
    // L and F never exceed the first channel's length; 15 s at 48000 Hz is 720000 frames unless
    // the take is shorter.
    const int64_t L = std::max<int64_t>(std::min(total, framesOf(length, sr)), 0);
    const int64_t F = std::max<int64_t>(std::min(L, framesOf(fade, sr)), 0);
    std::vector<std::vector<float>> out;
    out.reserve(channels.size());
    for (const auto& ch : channels) {
        // A shorter channel is read as silence past its end.
        std::vector<float> x(size_t(L), 0.0f);
        // The window is placed by the first channel's length, so every channel covers the same
        // frames.
        const int64_t from = intro ? 0 : total - L;
        for (int64_t i = 0; i < L; ++i)
            if (from + i < int64_t(ch.size()))
                x[size_t(i)] = ch[size_t(from + i)];
        for (int64_t k = 0; k < F; ++k) {
            // The gain runs as cos from 1 toward 0 over an intro's last F frames, and as sin from
            // 0 toward 1 over an ending's first F; with F = 4 the phases are 0, π/8, π/4 and 3π/8.
            const double phase = double(k) / double(F) * std::numbers::pi / 2;
            if (intro)
                x[size_t(L - F + k)] *= float(std::cos(phase));
            else
                x[size_t(k)] *= float(std::sin(phase));
        }
        out.push_back(std::move(x));
    }
    return out;
}

}  // namespace qm
