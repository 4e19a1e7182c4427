// The monitor engine on a private PipeWire daemon: a stream that names where
// its channels play is monitored by position, what reaches the sink
// recorded from its monitor ports.
#include "app/monitor/MonitorEngine.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/CountingDefaults.h"
#include "support/DesktopSession.h"
#include "support/PipeWireDaemon.h"
#include "support/Profiles.h"
#include "support/TempDir.h"
#include "support/Timeouts.h"

using namespace qm;
using test::PipeWireDaemon;
using test::PipeWireTestNode;

namespace {

using MonitorEnginePipeWire = test::PipeWireTest;

}  // namespace

// A 7.1.4 application stream (its ports FL FR FC LFE RL RR SL SR TFL TFR TRL
// TRR, each a steady level of its own) through Room 9.1.6 onto the 16-channel
// sink, with the bus at 9.1.6 (side pair before rear pair) and at 7.1.4:
// each channel reaches the sink's channel of its position whole, and the
// sink's other channels stay silent.
TEST_F(MonitorEnginePipeWire, AStreamsChannelsReachTheSinkAtTheirPositions) {
    const std::vector<std::string> bed = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR", "TFL", "TFR", "TRL", "TRR"};
    auto level = [](size_t channel) { return static_cast<float>(channel + 1) / 32.0f; };
    std::vector<std::vector<float>> signal;
    for (size_t c = 0; c < bed.size(); ++c) signal.emplace_back(4800, level(c));
    auto stream = PipeWireTestNode::source("qm-stream-714", signal, true, "Stream/Output/Audio", bed);
    const PipeWireDaemon::Sink& sink = PipeWireDaemon::sinks()[3];
    ASSERT_EQ(sink.positions.size(), 16u);
    auto heard = PipeWireTestNode::recorder("qm-heard-916", 16, 48000 * 60);
    ASSERT_TRUE(stream->ok() && heard->ok());
    for (size_t c = 0; c < sink.positions.size(); ++c)
        ASSERT_TRUE(heard->linkFrom(daemon(), sink.name + ":monitor_" + sink.positions[c], static_cast<int>(c) + 1));

    test::TempDir dir;
    SettingsStore settings{std::make_shared<test::CountingDefaults>(dir / "settings.ini")};
    ManualMainQueue queue;
    auto pump = [&] {
        queue.runDue();
        QCoreApplication::processEvents();
    };
    MonitorEngine engine(settings, std::make_shared<test::CountingDefaults>(dir / "monitor.ini"), queue);
    const OutputProfile room = test::profileInLayoutOrder(LayoutID::l916, OutputProfile::Kind::speakers,
                                                          "pw:" + sink.name, "Room");
    settings.update([&](AppSettings& s) { s.profiles.push_back(room); });
    engine.setProfileID(room.id);
    engine.setSourceUID(QString("pw:qm-stream-714"));
    ASSERT_TRUE(test::waitUntil(
        [] {
            const auto sources = AudioDuplexes::sources();
            return std::any_of(sources.begin(), sources.end(),
                               [](const SourceEndpoint& s) { return s.uid == "pw:qm-stream-714" && s.channels == 12; });
        },
        10.0 * test::kTimeFactor));

    for (MonitorSource bus : {MonitorSource::l916, MonitorSource::l714}) {
        SCOPED_TRACE(std::string("bus ") + std::string(monitorSource::rawValue(bus)));
        MonitorState state = engine.state();
        state.source = bus;
        engine.setState(state);
        if (!engine.running()) engine.start();
        ASSERT_TRUE(engine.running()) << engine.message().value_or("").toStdString();
        // Half a second in, long past the one period the matrix fades over.
        const int64_t from = heard->frames() + 24000;
        ASSERT_TRUE(test::waitUntil([&] { return heard->frames() > from + 4800; }, 10.0 * test::kTimeFactor, pump));
        for (size_t c = 0; c < sink.positions.size(); ++c) {
            const auto at = std::find(bed.begin(), bed.end(), sink.positions[c]);
            const float expected = at == bed.end() ? 0.0f : level(static_cast<size_t>(at - bed.begin()));
            const auto& got = heard->channel(static_cast<int>(c));
            const auto wrong = std::count_if(got.begin() + from, got.begin() + from + 4800,
                                             [&](float v) { return std::abs(v - expected) > 1e-6f; });
            EXPECT_EQ(wrong, 0) << "sink channel " << sink.positions[c] << " should carry " << expected << ", has "
                                << got[static_cast<size_t>(from)];
        }
    }
    engine.stop();
    queue.advance(100);  // the replaced records go while the daemon still runs
}
