// The real output through SDL's disk audio driver, in a child process per
// run (the output is process-wide and started once): the recorded file against
// the mixer's own capture and against sox's levels, muting, the watchdog, a
// stream fed from its own callback, and the capture files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/TempDir.h"

namespace {

struct HarnessRun {
  std::map<std::string, std::string> values;
  std::vector<std::string> log;
  bool finished = false;
};

HarnessRun RunHarness(const std::vector<std::string>& args, const std::string& folder,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("XBE_MUTE");
    unsetenv("XBE_AUDIO_CAPTURE");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (folder + "/out.raw").c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string program = KESTREL_AUDIO_HARNESS;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  HarnessRun run;
  const shelltest::ChildEnd end = shelltest::WaitChild(pid, 60000);
  run.finished = end.exited && end.exitCode == 0;
  std::ifstream in(folder + "/result.txt");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.compare(0, eq, "log") == 0) {
      run.log.push_back(line.substr(eq + 1));
    } else {
      run.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return run;
}

std::vector<float> ReadFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  float f;
  while (in.read(reinterpret_cast<char*>(&f), 4)) v.push_back(f);
  return v;
}

// From the first non-zero sample on, in whole stereo frames.
std::vector<float> FromFirstSound(const std::vector<float>& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == 0) ++i;
  i -= i % 2;
  std::vector<float> out(s.begin() + long(i), s.end());
  out.resize(out.size() - out.size() % 2);
  return out;
}

int Count(const std::vector<std::string>& lines, const std::string& wanted) {
  int n = 0;
  for (const std::string& l : lines) n += l == wanted;
  return n;
}

// sox's peak and RMS levels (dB) for the left and right channel.
struct Levels {
  double peak[2] = {0, 0}, rms[2] = {0, 0};
};
Levels SoxStats(const std::string& raw) {
  const std::string command = "sox -t raw -r 48000 -e floating-point -b 32 -c 2 " + fixtures::ShellQuoted(raw) + " -n stats 2>&1";
  Levels levels;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return levels;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), p)) {
    std::string line = buffer;
    double overall, left, right;
    if (line.rfind("Pk lev dB", 0) == 0 && std::sscanf(line.c_str() + 9, "%lf %lf %lf", &overall, &left, &right) == 3) {
      levels.peak[0] = left;
      levels.peak[1] = right;
    }
    if (line.rfind("RMS lev dB", 0) == 0 &&
        std::sscanf(line.c_str() + 10, "%lf %lf %lf", &overall, &left, &right) == 3) {
      levels.rms[0] = left;
      levels.rms[1] = right;
    }
  }
  pclose(p);
  return levels;
}

// The level of one period of the harness's sine, with default bins and the
// 2D headroom, in dB.
void ExpectedLevels(double& peakDb, double& rmsDb) {
  double peak = 0, sum = 0;
  for (int i = 0; i < 48; ++i) {
    const double s = double(std::lround(0.5 * 32767 * std::sin(2 * M_PI * i / 48))) / 32768.0 * double(0.501187f);
    peak = std::max(peak, std::fabs(s));
    sum += s * s;
  }
  peakDb = 20 * std::log10(peak);
  rmsDb = 20 * std::log10(std::sqrt(sum / 48));
}

TEST(OutputDevice, TheDiskDriverRecordsTheMixAtTheExpectedLevel) {
  fixtures::TempDir dir("audio-play");
  const HarnessRun run = RunHarness({"play", dir.Path(), "1.5"}, dir.Path(), {{"XBE_AUDIO_CAPTURE", dir / "capture"}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.values.at("same_object"), "1");
  EXPECT_EQ(run.values.at("dsound_threads"), "1");  // one start for two creates
  EXPECT_EQ(Count(run.log, "1|audio: sdl stream ok, device 'default' 48000 Hz 2 ch F32"), 1);
  const std::vector<float> device = FromFirstSound(ReadFloats(dir / "out.raw"));
  const std::vector<float> mixer = FromFirstSound(ReadFloats(dir / "capture/mixer.f32"));
  ASSERT_GT(device.size(), 2u * 48000);
  const size_t n = std::min(device.size(), mixer.size());
  ASSERT_GT(n, 2u * 48000);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(device[i], mixer[i]) << i;

  std::ofstream(dir / "trimmed.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(device.data()), std::streamsize(4 * device.size()));
  double peakDb, rmsDb;
  ExpectedLevels(peakDb, rmsDb);
  const Levels levels = SoxStats(dir / "trimmed.raw");
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(levels.peak[c], peakDb, 0.05) << c;
    EXPECT_NEAR(levels.rms[c], rmsDb, 0.05) << c;
  }
}

TEST(OutputDevice, MutingSilencesTheDeviceWhileTheMixerRuns) {
  for (const char* value : {"1", "yes"}) {
    SCOPED_TRACE(value);
    fixtures::TempDir dir("audio-mute");
    const HarnessRun run = RunHarness({"play", dir.Path(), "0.8"}, dir.Path(),
                                      {{"XBE_MUTE", value}, {"XBE_AUDIO_CAPTURE", dir / "capture"}});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.values.at("muted"), "1");
    EXPECT_GT(std::stoull(run.values.at("rendered")), 40u);
    EXPECT_GT(std::stoull(run.values.at("mix_renders")), 40u);
    const std::vector<float> device = ReadFloats(dir / "out.raw");
    ASSERT_GT(device.size(), 2u * 24000);
    for (float s : device) ASSERT_EQ(s, 0.0f);
    EXPECT_FALSE(FromFirstSound(ReadFloats(dir / "capture/mixer.f32")).empty());
    bool streamLine = false, muteAfter = false;
    for (const std::string& l : run.log) {
      if (l == "1|audio: sdl stream ok, device 'default' 48000 Hz 2 ch F32") streamLine = true;
      if (l == "1|audio: XBE_MUTE, output silenced") muteAfter = streamLine;
    }
    EXPECT_TRUE(muteAfter);
  }
}

TEST(OutputDevice, WithoutAnAudioSubsystemTheTitleRunsOnSilently) {
  fixtures::TempDir dir("audio-none");
  const HarnessRun run = RunHarness({"play", dir.Path(), "1.2"}, dir.Path(), {{"SDL_AUDIODRIVER", "no-such-driver"}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.values.at("started"), "1");
  EXPECT_EQ(run.values.at("same_object"), "1");
  // The mixer runs from the silent clock: about 100 chunks a second.
  EXPECT_GT(std::stoull(run.values.at("rendered")), 50u);
  int initLines = 0;
  for (const std::string& l : run.log)
    initLines += l.rfind("3|audio: SDL_InitSubSystem(SDL_INIT_AUDIO) failed: ", 0) == 0;
  EXPECT_EQ(initLines, 1);  // retried every 500 ms, logged once
  EXPECT_EQ(Count(run.log, "4|audio: no working output device, sound is muted"), 1);
  EXPECT_EQ(Count(run.log, "1|audio: sdl stream ok, device 'default' 48000 Hz 2 ch F32"), 0);
}

TEST(OutputDevice, WithoutADeviceStreamPacketsAndCursorsKeepRealTime) {
  // A title waiting for its speech or music packets must not wait for ever
  // when no device opens: the silent clock completes them at 48 kHz.
  fixtures::TempDir dir("audio-silent");
  const HarnessRun run = RunHarness({"silent", dir.Path(), "3"}, dir.Path(), {{"SDL_AUDIODRIVER", "no-such-driver"}});
  ASSERT_TRUE(run.finished);
  // Per mille of real time over 3 s. The clock renders what is due by the
  // clock, so load only shifts the window's ends by a late wake-up; the
  // tolerance (0.6 s) holds on a machine whose every core is busy and still
  // catches a clock at half or double speed.
  EXPECT_NEAR(std::stod(run.values.at("packet_rate")), 1000, 200);
  EXPECT_NEAR(std::stod(run.values.at("cursor_rate")), 1000, 200);
  EXPECT_EQ(Count(run.log, "4|audio: no working output device, sound is muted"), 1);
}

// A device that hangs, in its open or in its writes (here the disk driver's
// FIFO with no reader, or with a reader that reads nothing), is given up on:
// the silent clock keeps stream packets and play cursors in real time.
TEST(OutputDevice, AHangingDeviceLeavesPacketsAndCursorsInRealTime) {
  for (const std::string how : {"open", "write"}) {
    SCOPED_TRACE(how);
    fixtures::TempDir dir("audio-hang");
    const std::string fifo = dir / "device.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const HarnessRun run =
        RunHarness({"hang", dir.Path(), "2", how, fifo}, dir.Path(), {{"SDL_DISKAUDIOFILE", fifo}});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.values.at("device_while_hung"), "0");
    EXPECT_NEAR(std::stod(run.values.at("packet_rate")), 1000, 100);  // per mille of real time
    EXPECT_NEAR(std::stod(run.values.at("cursor_rate")), 1000, 100);
    EXPECT_EQ(Count(run.log, "4|audio: no working output device, sound is muted"), 1);
    if (how == "write") {
      // The device did open and play before its writes stopped.
      EXPECT_GE(Count(run.log, "1|audio: sdl stream ok, device 'default' 48000 Hz 2 ch F32"), 1);
      EXPECT_GE(Count(run.log, "2|audio: no pull from SDL for 1s, reopening stream"), 1);
    }
  }
}

TEST(OutputDevice, ARunOfFailedOpensIsLoggedOnce) {
  fixtures::TempDir dir("audio-openfail");
  const std::string deviceFolder = dir / "later";
  const HarnessRun run = RunHarness({"openfail", dir.Path(), deviceFolder}, dir.Path(),
                                    {{"SDL_DISKAUDIOFILE", deviceFolder + "/out.raw"}});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.values.at("opened"), "1");
  // Before the first open and after the device was lost the mixer ran on.
  EXPECT_GT(std::stoull(run.values.at("rendered_before_open")), 50u);
  EXPECT_GT(std::stoull(run.values.at("rendered_while_lost")), 30u);
  EXPECT_EQ(Count(run.log, "4|audio: no working output device, sound is muted"), 1);
  int failures = 0;
  for (const std::string& l : run.log)
    failures +=
        l.rfind("3|audio: SDL_OpenAudioDevice failed: ", 0) == 0 && l.find("(retrying quietly)") != std::string::npos;
  // One line for the failures before the first open, one for those after the
  // watchdog tore the stream down.
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(Count(run.log, "1|audio: sdl stream ok, device 'default' 48000 Hz 2 ch F32"), 1);
  EXPECT_EQ(Count(run.log, "2|audio: no pull from SDL for 1s, reopening stream"), 1);
}

TEST(OutputDevice, AStalledDeviceIsReopenedOnce) {
  fixtures::TempDir dir("audio-watchdog");
  const HarnessRun run = RunHarness({"watchdog", dir.Path()}, dir.Path(), {});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.values.at("reopens_before_pause"), "0");  // a fresh stream gets its grace second
  EXPECT_EQ(run.values.at("paused"), "1");
  EXPECT_EQ(run.values.at("reopens"), "1");
  EXPECT_EQ(Count(run.log, "2|audio: no pull from SDL for 1s, reopening stream"), 1);
  EXPECT_EQ(Count(run.log, "1|audio: sdl stream ok, device 'default' 48000 Hz 2 ch F32"), 2);
  EXPECT_GT(std::stoull(run.values.at("rendered_after_reopen")), 20u);
}

// Every packet plays, whole and in order: the wave never jumps. On a machine
// whose every core is busy the thread that feeds the stream from its
// callback can be late, and the stream then runs dry between two packets for
// a while; the wave must go on from where it stopped, so such a silence is
// left out before the wave is followed (how soon the feeder comes is a
// matter of speed, not of a packet lost or cut). A stream that ran dry at
// many of its 200 packets would wake its feeder too late by design, which a
// busy machine does not explain.
TEST(OutputDevice, AStreamFedFromItsCallbackPlaysEveryPacketWholeAndInOrder) {
  fixtures::TempDir dir("audio-stream");
  const HarnessRun run = RunHarness({"stream", dir.Path(), "2"}, dir.Path(), {});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.values.at("packets_completed"), "200");
  const std::vector<float> device = FromFirstSound(ReadFloats(dir / "out.raw"));
  const double maxStep = 0.5 * 0.501187 * 2 * std::sin(M_PI / 48) + 1e-4;
  // The left channel, with each silence of 1 ms or more taken out. The wave
  // itself passes through exact zeros (at the start of each cycle), so a
  // silence that begins or ends at one holds one sample of the wave: it is
  // kept when the wave only runs on through it.
  std::vector<float> played;
  size_t zeroRun = 0, silences = 0;
  for (size_t i = 0; i + 1 < device.size(); i += 2) {
    const float s = device[i];
    zeroRun = s == 0 ? zeroRun + 1 : 0;
    played.push_back(s);
    if (s != 0 && zeroRun == 0 && played.size() >= 49) {
      // A silence just ended: drop it when it lasted 1 ms or more.
      size_t z = 0;
      while (z + 1 < played.size() && played[played.size() - 2 - z] == 0) ++z;
      if (z >= 48) {
        const float before = played.size() > z + 1 ? played[played.size() - 2 - z] : 0.0f;
        const bool throughZero = std::fabs(s - before) > maxStep && std::fabs(before) <= maxStep &&
                                 std::fabs(s) <= maxStep;
        const size_t drop = throughZero ? z - 1 : z;
        played.erase(played.end() - 1 - long(drop), played.end() - 1);
        ++silences;
      }
    }
  }
  EXPECT_LE(silences, 10u) << "the stream ran dry between many of its packets";
  const size_t frames = 2 * 48000 - 480;  // all but the last packet's tail
  ASSERT_GE(played.size(), frames) << "packets missing; " << silences << " silences taken out";
  for (size_t i = 1; i < frames; ++i)
    ASSERT_LE(std::fabs(played[i] - played[i - 1]), maxStep)
        << "jump at frame " << i << " of the wave (" << silences << " silences taken out)";
}

TEST(OutputDevice, CaptureFilesLineUpWithTheOutputTimeline) {
  fixtures::TempDir dir("audio-capture");
  const std::string folder = dir / "new/nested/capture";
  const HarnessRun run = RunHarness({"capture", dir.Path()}, dir.Path(), {{"XBE_AUDIO_CAPTURE", folder}});
  ASSERT_TRUE(run.finished);
  std::ifstream events(folder + "/events.csv"), controls(folder + "/controls.csv");
  std::string header;
  std::getline(events, header);
  EXPECT_EQ(header.size() + 1, 107u);
  EXPECT_EQ(header.rfind("ns,frame,count,event,obj", 0), 0u);
  std::getline(controls, header);
  EXPECT_EQ(header, "ns,event,obj,render_pos,reported_pos,value");
  std::string line;
  int pulls = 0, voices = 0;
  while (std::getline(events, line)) {
    pulls += line.find(",pull,") != std::string::npos;
    voices += line.find(",voice,") != std::string::npos;
  }
  EXPECT_EQ(pulls, 101);
  EXPECT_EQ(voices, 1);
  const std::string dump = folder + "/voice-" + run.values.at("late_voice") + ".f32";
  const std::vector<float> voice = ReadFloats(dump);
  ASSERT_EQ(voice.size(), 2u * (48000 + 480));  // its first render sits at byte 8 x 48,000
  for (size_t i = 0; i < 2u * 48000; ++i) ASSERT_EQ(voice[i], 0.0f) << i;
  EXPECT_NE(voice[2 * 48001], 0.0f);
  EXPECT_EQ(ReadFloats(folder + "/premix.f32").size(), 2u * 48480);
  EXPECT_EQ(ReadFloats(folder + "/mixer.f32").size(), 2u * 48480);
}

}  // namespace
