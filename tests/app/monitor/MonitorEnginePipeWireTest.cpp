// The monitor engine on a private PipeWire daemon, what reaches the sink
// recorded from its monitor ports.
#include "app/monitor/MonitorEngine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/CountingDefaults.h"
#include "support/DesktopSession.h"
#include "support/PipeWireDaemon.h"
#include "support/Profiles.h"
#include "support/TempDir.h"
#include "support/Timeouts.h"

using namespace qm;
using test::PipeWireDaemon;
using test::PipeWireTestNode;
using MonitorEnginePipeWire = test::PipeWireTest;

// A 7.1.4 application stream whose ports name their positions (FL FR FC LFE
// RL RR SL SR TFL TFR TRL TRR), each a steady level of its own, on the
// default 9.1.6 bus (side pair before rear pair) through Room 9.1.6 onto the
// 16-channel sink: each reaches the sink channel of its position whole, the
// sink's other channels stay silent.
TEST_F(MonitorEnginePipeWire, AStreamsChannelsReachTheSinkAtTheirPositions) {
    const std::vector<std::string> bed = {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR", "TFL", "TFR", "TRL", "TRR"};
    std::vector<std::vector<float>> signal;
    for (size_t c = 0; c < bed.size(); ++c) signal.emplace_back(4800, static_cast<float>(c + 1) / 32);
    auto stream = PipeWireTestNode::source("qm-stream-714", signal, true, "Stream/Output/Audio", bed);
    const PipeWireDaemon::Sink& sink = PipeWireDaemon::sinks()[3];
    auto heard = PipeWireTestNode::recorder("qm-heard-916", 16, 48000 * 20);
    ASSERT_TRUE(stream->ok() && heard->ok());
    for (size_t c = 0; c < 16; ++c)
        ASSERT_TRUE(heard->linkFrom(daemon(), sink.name + ":monitor_" + sink.positions[c], static_cast<int>(c) + 1));

    test::TempDir dir;
    SettingsStore settings{std::make_shared<test::CountingDefaults>(dir / "settings.ini")};
    ManualMainQueue queue;
    MonitorEngine engine(settings, std::make_shared<test::CountingDefaults>(dir / "monitor.ini"), queue);
    const OutputProfile room =
        test::profileInLayoutOrder(LayoutID::l916, OutputProfile::Kind::speakers, "pw:" + sink.name);
    settings.update([&](AppSettings& s) { s.profiles.push_back(room); });
    engine.setProfileID(room.id);
    engine.setSourceUID(QString("pw:qm-stream-714"));
    const auto listed = [] {
        const auto sources = AudioDuplexes::sources();
        return std::any_of(sources.begin(), sources.end(),
                           [](const SourceEndpoint& s) { return s.uid == "pw:qm-stream-714" && s.channels == 12; });
    };
    ASSERT_TRUE(test::waitUntil(listed, 10.0 * test::kTimeFactor));
    engine.start();
    ASSERT_TRUE(engine.running()) << engine.message().value_or("").toStdString();
    const int64_t from = heard->frames() + 24000;  // long past the one period the matrix fades in over
    ASSERT_TRUE(test::waitUntil([&] { return heard->frames() > from + 4800; }, 10.0 * test::kTimeFactor));
    for (size_t c = 0; c < 16; ++c) {
        const auto at = std::find(bed.begin(), bed.end(), sink.positions[c]);
        const float expected = at == bed.end() ? 0.0f : static_cast<float>(at - bed.begin() + 1) / 32;
        const std::vector<float>& got = heard->channel(static_cast<int>(c));
        EXPECT_EQ(std::count(got.begin() + from, got.begin() + from + 4800, expected), 4800)
            << sink.positions[c] << " has " << got[static_cast<size_t>(from)];
    }
    engine.stop();
    queue.advance(100);  // the replaced records go while the daemon still runs
}
